# Shared by the installation tests: a scratch folder removed at exit, checks
# that report what failed, and a pack-and-run of examples/hello with an
# installed tool.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Packs examples/hello with TOOL (from an installed tree), runs the result
# with arguments and checks what the application printed and its status.
pack_and_run_hello() {
    tool=$1 src=$2
    if ! "$tool" pack -q -o "$work/hello.bin" "$src/examples/hello"; then
        fail "$tool could not pack examples/hello"
        return
    fi
    out=$("$work/hello.bin" --fail 'second argument') && status=0 || status=$?
    [ "$status" -eq 3 ] || fail "hello.bin ended with $status, not 3"
    case $out in
        *"Hello from a packed application."*"argument 1:    '--fail'"*"argument 2:    'second argument'"*) ;;
        *) fail "hello.bin printed: $out" ;;
    esac
}

# Renders a manual page and fails on any warning of man/groff.
check_man_page() {
    page=$1
    [ -f "$page" ] || { fail "no manual page $page"; return; }
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) ||
        fail "man cannot render $page"
    [ -z "$warnings" ] || fail "man warns about $page: $warnings"
}

finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures check(s) failed" >&2
        exit 1
    fi
    echo "all checks passed"
}
