#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree into a temporary
# directory, unpacks it there (nothing is installed on the system) and checks
# what a user gets: the programs start and print their help, every library
# they link is a dependency, the man pages render, the desktop entry and icon
# fit together, the units pass systemd's checks without granting more than
# capture needs, every ELF file is hardened, lintian finds nothing, and the
# maintainer scripts grant the capture capabilities to the capture helper
# alone, explain when they cannot, and purge the services' state.
#   check_package.sh BUILD_DIR [--window] [TOOL...]
# Exit 77 (skipped) when the packaging tools are missing, unless CI is "true".
set -euo pipefail

build_dir=$1
shift
window=false
if [[ ${1:-} == --window ]]; then
    window=true
    shift
fi
tools=("$@")

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

missing_tool() {
    if [[ ${CI:-} == true ]]; then
        fail "$* (scripts/install-deps.sh installs it)"
    fi
    echo "SKIP: $*" >&2
    exit 77
}

for tool in cpack dpkg-deb dpkg-shlibdeps objdump readelf lintian; do
    command -v "$tool" >/dev/null || missing_tool "needs $tool"
done
[[ -f $build_dir/CPackConfig.cmake ]] || fail "no CPackConfig.cmake in $build_dir"

work=$(mktemp -d "${TMPDIR:-/tmp}/brindle-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

# Maintainer scripts run with the PATH dpkg gives them.
dpkg_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# --- build and unpack ---
# Packaged programs run only the installed capture helper. A tree that lets
# its programs find the helper in the build tree is built again without that
# path (and without the tests), and that build is what gets packaged.
cache_value() {
    sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"
}
tree_helper=$build_dir/tools/brindle-capture/brindle-capture
if [[ $(cache_value BRINDLE_CAPTURE_HELPER_IN_BUILD_TREE) == ON ]]; then
    launcher=()
    for language in C CXX; do
        value=$(cache_value "CMAKE_${language}_COMPILER_LAUNCHER")
        [[ -z $value ]] || launcher+=("-DCMAKE_${language}_COMPILER_LAUNCHER=$value")
    done
    package_build=$work/package-build
    cmake -S "$(cache_value CMAKE_HOME_DIRECTORY)" -B "$package_build" \
        -DCMAKE_BUILD_TYPE="$(cache_value CMAKE_BUILD_TYPE)" -DBRINDLE_TESTS=OFF \
        -DBRINDLE_GUI="$(cache_value BRINDLE_GUI)" -DBRINDLE_CAPTURE_HELPER_IN_BUILD_TREE=OFF \
        "${launcher[@]}" >"$work/configure.log" 2>&1 ||
        fail "cannot configure a package build: $(cat "$work/configure.log")"
    cmake --build "$package_build" -j "$(nproc 2>/dev/null || echo 2)" >"$work/build.log" 2>&1 ||
        fail "the package build failed: $(tail -40 "$work/build.log")"
    build_dir=$package_build
fi
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    fail "cpack failed: $(cat "$work/cpack.log")"
debs=("$work"/out/brindle_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "cpack made no single brindle_*.deb: ${debs[*]}"
deb=${debs[0]}
root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"

[[ $(dpkg-deb -f "$deb" Package) == brindle ]] || fail "package is not named brindle"

# No shipped file names a build tree's capture helper.
for helper_path in "$tree_helper" "$build_dir/tools/brindle-capture/brindle-capture"; do
    shipped=$(grep -rlF "$helper_path" "$root" || true)
    [[ -z $shipped ]] || fail "shipped files name the build tree's helper $helper_path: $shipped"
done
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"

has_dependency() {
    tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//' | grep -qx "$1"
}
has_dependency libcap2-bin || fail "setcap's package libcap2-bin is not a dependency"

# Gives the Debian package that holds a shared library this machine resolves.
library_package() {
    local path
    path=$(ldconfig -p | awk -v lib="$1" '$1 == lib && /x86-64|AArch64|64bit/ { print $NF; exit }')
    [[ -n $path ]] || path=$(ldconfig -p | awk -v lib="$1" '$1 == lib { print $NF; exit }')
    [[ -n $path ]] || return 1
    path=$(readlink -f "$path")
    # With merged /usr, dpkg may know the file under either name.
    { dpkg -S "$path" 2>/dev/null || dpkg -S "${path#/usr}" 2>/dev/null; } |
        head -n 1 | cut -d: -f1
}

# --- programs ---
programs=("${tools[@]}")
$window && programs+=(brindle)
for program in "${programs[@]}"; do
    binary=$root/usr/bin/$program
    [[ -x $binary ]] || fail "/usr/bin/$program is missing from the package"
    for library in $(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }'); do
        package=$(library_package "$library") || fail "$program needs $library, unknown here"
        has_dependency "$package" || fail "$program needs $library from $package, not a dependency"
    done
done
for program in "${tools[@]}"; do
    status=0
    help=$(timeout 10 "$root/usr/bin/$program" --help 2>&1) || status=$?
    [[ $status -eq 0 ]] || fail "$program --help exited $status: $help"
    grep -qi "usage" <<<"$help" || fail "$program --help prints no usage: $help"
    grep -q -- "--help" <<<"$help" || fail "$program --help does not list its options: $help"
done

# --- the capture helper: the one file that may carry capabilities ---
helper=$root/usr/lib/brindle/brindle-capture
[[ -x $helper ]] || fail "/usr/lib/brindle/brindle-capture is missing from the package"
helper_needs=$(objdump -p "$helper" | awk '$1 == "NEEDED" { print $2 }' | sort | tr '\n' ' ')
[[ $helper_needs == "libc.so.6 libcap.so.2 libpcap.so.0.8 " ]] ||
    fail "the capture helper links more than libc, libpcap and libcap: $helper_needs"

# --- hardening: every ELF file the package ships ---
# PIE, read-only relocations resolved at start (RELRO, BIND_NOW), a stack
# protector and fortified library calls, as the files themselves show them.
elf_count=0
while IFS= read -r -d '' file; do
    [[ $(head -c 4 "$file" | od -An -c | tr -d ' ') == '177ELF' ]] || continue
    name=${file#"$root"}
    elf_count=$((elf_count + 1))
    readelf -W -h "$file" | grep -Eq 'Type: +DYN' || fail "$name is not position independent"
    dynamic=$(readelf -W -d "$file")
    grep -Eq '\(FLAGS_1\).*PIE' <<<"$dynamic" || fail "$name is not a PIE executable"
    readelf -W -l "$file" | grep -q GNU_RELRO || fail "$name has no RELRO segment"
    grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" ||
        fail "$name binds its symbols lazily (no BIND_NOW)"
    symbols=$(readelf -W --dyn-syms "$file")
    grep -q ' __stack_chk_fail' <<<"$symbols" || fail "$name has no stack protector"
    grep -Eq ' __[a-z0-9_]+_chk(@| |$)' <<<"$symbols" || fail "$name calls no fortified function"
done < <(find "$root" -type f -print0)
((elf_count > 0)) || fail "no ELF file in the package"
echo "hardening: $elf_count ELF files with PIE, RELRO, BIND_NOW, stack protector, fortified calls"

# --- lintian: no errors and no warnings ---
status=0
lintian --fail-on error,warning --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1 || status=$?
[[ $status -eq 0 ]] || fail "lintian: $(cat "$work/lintian.log")"
[[ -f $root/usr/share/doc/brindle/copyright ]] || fail "no copyright file"
[[ -f $root/usr/share/doc/brindle/changelog.gz ]] || fail "no changelog"

# --- man pages ---
for program in "${programs[@]}"; do
    page=$root/usr/share/man/man1/$program.1.gz
    [[ -f $page ]] || fail "no man page for $program"
    gzip -t "$page" || fail "man page of $program is not valid gzip"
    if command -v man >/dev/null; then
        rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>"$work/man.err")
        [[ ! -s $work/man.err ]] || fail "man page of $program has warnings: $(cat "$work/man.err")"
        grep -Eq "^ *$program +- " <<<"$rendered" || fail "man page of $program does not name it"
    else
        zcat "$page" | grep -q '^\.TH ' || fail "man page of $program has no title"
    fi
done
# The man pages keep up with the programs' own help.
for program in "${tools[@]}"; do
    source_text=$(zcat "$root/usr/share/man/man1/$program.1.gz" | sed 's/\\-/-/g')
    for option in $(timeout 10 "$root/usr/bin/$program" --help 2>&1 | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
        grep -qF -- "$option" <<<"$source_text" || fail "man page of $program lacks $option"
    done
done

# --- desktop entry and icon ---
if $window; then
    desktop=$root/usr/share/applications/brindle.desktop
    icon=$root/usr/share/icons/hicolor/scalable/apps/brindle.svg
    [[ -f $desktop ]] || fail "no desktop entry"
    [[ -f $icon ]] || fail "no icon"
    if command -v desktop-file-validate >/dev/null; then
        desktop-file-validate "$desktop" || fail "desktop entry does not validate"
    else
        echo "desktop-file-validate not installed: checking the entry's keys only"
    fi
    [[ $(head -n 1 "$desktop") == "[Desktop Entry]" ]] || fail "desktop entry lacks its group"
    grep -qx "Type=Application" "$desktop" || fail "desktop entry is not an application"
    exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
    [[ -x $root/usr/bin/$exec_program ]] || fail "desktop entry runs $exec_program, not packaged"
    grep -qx "Icon=brindle" "$desktop" || fail "desktop entry names another icon"
    if command -v xmllint >/dev/null; then
        xmllint --noout "$icon" || fail "icon is not well-formed SVG"
    fi
    grep -q "<svg" "$icon" || fail "icon is not SVG"
fi

# --- systemd units ---
units=$root/usr/lib/systemd/system
declare -A unit_of=([brindle-relay]=brindle-relay@.service [brindle-master]=brindle-master.service)
for program in "${tools[@]}"; do
    unit=${unit_of[$program]:-}
    [[ -n $unit ]] || continue
    [[ -f $units/$unit ]] || fail "no unit $unit"
    grep -qx "DynamicUser=yes" "$units/$unit" || fail "$unit does not run as a user of its own"
    grep -qx "SystemCallFilter=~ptrace process_vm_readv process_vm_writev pidfd_getfd" \
        "$units/$unit" || fail "$unit lets its processes reach into each other"
done
if [[ -f $units/brindle-relay@.service ]]; then
    relay_unit=$units/brindle-relay@.service
    grep -qx "CapabilityBoundingSet=CAP_NET_RAW CAP_NET_ADMIN" "$relay_unit" ||
        fail "relay unit may hold more than the capture capabilities"
    grep -qx "AmbientCapabilities=CAP_NET_RAW CAP_NET_ADMIN" "$relay_unit" ||
        fail "relay unit does not grant the capture capabilities"
    grep -qx "EnvironmentFile=/etc/brindle/relay-%i.conf" "$relay_unit" ||
        fail "relay unit does not read /etc/brindle/relay-%i.conf"
    install -d "$root/etc/brindle"
    cp "$root/usr/share/doc/brindle/examples/relay-example.conf" "$root/etc/brindle/relay-check.conf"
fi
if [[ -f $units/brindle-master.service ]]; then
    grep -qx "CapabilityBoundingSet=" "$units/brindle-master.service" ||
        fail "master unit keeps capabilities"
    grep -qx "StateDirectory=brindle-master" "$units/brindle-master.service" ||
        fail "master unit keeps no state under /var/lib/brindle-master"
fi
if command -v systemd-analyze >/dev/null; then
    for unit in brindle-relay@check.service brindle-master.service; do
        [[ -f $units/${unit/@check/@} ]] || continue
        systemd-analyze verify --man=no --recursive-errors=no --root="$root" "$unit" \
            >"$work/verify.log" 2>&1 || fail "systemd rejects $unit: $(cat "$work/verify.log")"
    done
fi

# --- maintainer scripts ---
for script in postinst prerm postrm; do
    [[ -x $work/control/$script ]] || fail "package has no executable $script"
done
run_script() {
    local script=$1 script_root=$2
    shift 2
    env PATH="$dpkg_path" DPKG_ROOT="$script_root" sh "$work/control/$script" "$@"
}

for script in postinst prerm postrm; do
    if grep -Eq '^[^#]*\bsystemctl\b' "$work/control/$script" &&
        grep -E '^[^#]*\bsystemctl\b' "$work/control/$script" | grep -vq daemon-reload; then
        fail "$script calls systemctl for more than daemon-reload; use deb-systemd-invoke"
    fi
done

status=0
run_script postinst "$root" configure >"$work/postinst.out" 2>&1 || status=$?
[[ $status -eq 0 ]] || fail "postinst failed ($status): $(cat "$work/postinst.out")"
if [[ $(id -u) -eq 0 ]]; then
    if ! findmnt -n -o OPTIONS -T "$root" | tr , '\n' | grep -qx nosuid; then
        [[ ! -s $work/postinst.out ]] ||
            fail "postinst warned on a sound file system: $(cat "$work/postinst.out")"
    fi
    getcap "$helper" | grep -q "cap_net_admin,cap_net_raw=ep" ||
        fail "postinst did not grant the capture helper the capture capabilities"
    # Nothing that links Qt, reads settings or talks to the network may
    # carry a capability.
    while IFS= read -r -d '' file; do
        [[ $file == "$helper" ]] && continue
        [[ -z $(getcap "$file") ]] || fail "postinst granted ${file#"$root"} capabilities"
    done < <(find "$root/usr" -type f -print0)
    # Where capabilities cannot be stored (ramfs has no extended
    # attributes) or do not count (nosuid), the installation goes on and
    # says what a user will then see.
    if command -v unshare >/dev/null; then
        for case in "ramfs:defaults:could not give" "tmpfs:nosuid:mounted nosuid"; do
            IFS=: read -r fs_type mount_options expected <<<"$case"
            mount_point=$work/$fs_type
            mkdir "$mount_point"
            status=0
            # shellcheck disable=SC2016 # the inner shell expands its own arguments
            unshare --mount --propagation private sh -c '
                mount -t "$1" -o "$2" none "$3" && mkdir -p "$3/usr/lib/brindle" &&
                cp "$4"/usr/lib/brindle/* "$3/usr/lib/brindle/" &&
                env PATH="$5" DPKG_ROOT="$3" sh "$6" configure' sh "$fs_type" \
                "$mount_options" "$mount_point" "$root" "$dpkg_path" \
                "$work/control/postinst" >"$work/$fs_type.out" 2>&1 || status=$?
            said=$(tr '\n' ' ' <"$work/$fs_type.out")
            [[ $status -eq 0 ]] || fail "postinst fails on $fs_type: $said"
            grep -q "/usr/lib/brindle/brindle-capture" <<<"$said" ||
                fail "postinst says nothing about the capture helper on $fs_type: $said"
            grep -q "$expected" <<<"$said" || fail "postinst on $fs_type does not say why: $said"
            grep -q "Error: Failed to listen on interface." <<<"$said" ||
                fail "postinst on $fs_type does not say what a user then sees: $said"
        done
    else
        missing_tool "needs unshare (util-linux)"
    fi
else
    grep -q "could not give" "$work/postinst.out" ||
        fail "postinst was silent although setcap could not work: $(cat "$work/postinst.out")"
fi

# A purge removes the services' state but not an administrator's options.
install -d "$root/var/lib/private/brindle-master" "$root/var/lib/brindle-relay/check"
touch "$root/var/lib/private/brindle-master/brindle-master.state" \
      "$root/var/lib/brindle-relay/check/settings.ini"
install -d "$root/etc/brindle"
touch "$root/etc/brindle/master.conf"
run_script postrm "$root" purge || fail "postrm purge failed"
[[ ! -e $root/var/lib/private/brindle-master && ! -e $root/var/lib/brindle-relay ]] ||
    fail "purge left the services' state behind"
[[ -f $root/etc/brindle/master.conf ]] || fail "purge removed an administrator's file"
run_script prerm "$root" remove || fail "prerm remove failed"

echo "package $(basename "$deb"): ${programs[*]} checked"
