# Shared by the tests that run Brindle's programs as the unprivileged user
# nobody with and without capabilities. Sourced, not run.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Exit 77 (skipped) when something the test needs is missing, unless CI is
# "true": then it fails.
missing_privilege() {
    if [[ ${CI:-} == true ]]; then
        fail "$* (CI must run this test as root with every tool)"
    fi
    echo "SKIP: $*" >&2
    exit 77
}

require_root_and_tools() {
    local tool
    [[ $(id -u) -eq 0 ]] || missing_privilege "needs root to grant capabilities and create namespaces"
    for tool in ip setcap getcap setpriv findmnt timeout; do
        command -v "$tool" >/dev/null ||
            missing_privilege "needs $tool (iproute2, libcap2-bin, util-linux, coreutils)"
    done
}

# Prints a new directory that nobody can reach and enter, where file
# capabilities count: they do nothing on a nosuid mount.
make_capability_dir() {
    local prefix=$1 base dir
    for base in "${TMPDIR:-/tmp}" /tmp /var/tmp; do
        if [[ -d $base ]] && ! findmnt -n -o OPTIONS -T "$base" | tr , '\n' | grep -qx nosuid; then
            dir=$(mktemp -d "$base/$prefix.XXXXXX")
            chmod 755 "$dir"
            echo "$dir"
            return 0
        fi
    done
    return 1
}

# Copies a file or directory tree to a place under a directory made by
# make_capability_dir, readable by every user: the checkout and its build tree
# may sit in a directory of mode 0700 that nobody cannot enter.
stage_for_user() {
    local source=$1 target=$2
    cp -R "$source" "$target" || fail "cannot stage $source in $target"
    chmod -R a+rX "$target"
}

nobody_uid=$(id -u nobody) || fail "no user nobody"
nobody_gid=$(id -g nobody)
as_nobody=(setpriv --reuid="$nobody_uid" --regid="$nobody_gid" --clear-groups --inh-caps=-all)
