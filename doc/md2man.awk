# Turns one "## " section of README.md into a manual page, so that the page
# and the README are one text. Handles what that section uses: "###"
# headings, paragraphs, "- " lists, tables (each row becomes a tagged
# paragraph: the first cell as the tag, the others below it with their
# column names), `code`, **bold** and [links](url).
# Variables: section (the "## " heading), page, mansect, version, date,
# summary (for NAME), intro (extra first paragraph, optional).
function esc(s) {
    gsub(/\\/, "\\e", s)
    return s
}
function inline(s,    out, m) {
    s = esc(s)
    gsub(/\[[^]]*\]\([^)]*\)/, "&\001", s)
    while (match(s, /\[[^]]*\]\([^)]*\)\001/)) {
        m = substr(s, RSTART + 1, RLENGTH - 2)
        sub(/\]\(.*/, "", m)
        s = substr(s, 1, RSTART - 1) m substr(s, RSTART + RLENGTH)
    }
    out = ""
    while (match(s, /`[^`]*`/)) {
        m = substr(s, RSTART + 1, RLENGTH - 2)
        gsub(/-/, "\\-", m)
        out = out substr(s, 1, RSTART - 1) "\\fB" m "\\fR"
        s = substr(s, RSTART + RLENGTH)
    }
    s = out s
    while (match(s, /\*\*[^*]*\*\*/))
        s = substr(s, 1, RSTART - 1) "\\fB" substr(s, RSTART + 2, RLENGTH - 4) "\\fR" substr(s, RSTART + RLENGTH)
    return s
}
# Text lines must not start with a control character.
function text(s) {
    if (s ~ /^[.']/) s = "\\&" s
    print s
}
function cells(line, arr,    n, i) {
    sub(/^\| */, "", line)
    sub(/ *\|$/, "", line)
    n = split(line, arr, / *\| */)
    return n
}
BEGIN {
    printf ".TH %s %s \"%s\" \"torvel-onefile %s\"\n", toupper(page), mansect, date, version
    print ".SH NAME"
    print page " \\- " summary
    print ".SH DESCRIPTION"
    if (intro != "") text(inline(intro))
}
/^## / { inside = ($0 == "## " section); next }
!inside { next }
/^### / {
    h = substr($0, 5)
    print ".SH " toupper(h)
    state = ""
    next
}
/^\|/ {
    if (state != "table") {
        ncol = cells($0, head)
        state = "table"
        skip = 1
        next
    }
    if (skip) { skip = 0; next }  # the |---| row
    n = cells($0, row)
    print ".TP"
    text(inline(row[1]))
    for (i = 2; i <= n; i++) {
        if (i > 2) print ".br"
        text(inline(head[i] ": " row[i]))
    }
    next
}
/^- / {
    print ".IP \\(bu 2"
    text(inline(substr($0, 3)))
    state = "item"
    next
}
/^$/ {
    if (state == "item") state = "after-item"
    else if (state != "") state = "gap"
    next
}
/^    / {
    print ".PP"
    print ".RS 4"
    print ".nf"
    text(esc(substr($0, 5)))
    print ".fi"
    print ".RE"
    state = "gap"
    next
}
{
    line = $0
    if (state == "item" && line ~ /^  /) {
        sub(/^  +/, "", line)
        text(inline(line))
        next
    }
    if (state != "para") print ".PP"
    text(inline(line))
    state = "para"
}
END {
    if (see_also != "") {
        print ".SH SEE ALSO"
        print see_also
    }
}
