"""Long tables printed as their head, a count of the rows left out, and their tail."""


def print_truncated_df(df, head_rows=10, tail_rows=10, out=print):
    total_rows = len(df)
    if total_rows <= head_rows + tail_rows:
        out(df.to_string())
        return
    out(df.head(head_rows).to_string())
    out("\n[" + str(total_rows - head_rows - tail_rows) + " more rows...]\n")
    out(df.tail(tail_rows).to_string(header=False))
