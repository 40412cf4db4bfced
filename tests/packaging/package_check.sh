#!/usr/bin/env bash
# scripts/package.sh's two artefacts, made from the trees just built:
# - the .deb holds exactly the client, the devserver, the unit and the README, with the right
#   modes; its dependencies resolve on this machine; it installs into a throw-away root with
#   dpkg (its own admin folder, maintainer scripts outside a chroot, where they see DPKG_ROOT
#   and leave the host alone), the installed client runs, and it removes cleanly again;
# - the zip holds exactly quorvane-client.exe, the two scripts (CRLF) and the README in one
#   folder; the exe is x86-64, carries version information with the VERSION file's version,
#   and imports only DLLs of Windows itself.
# Needs root for dpkg's throw-away root; fails loudly without.
#
#   package_check.sh <repo> <linux build> <windows build>
set -uo pipefail
REPO=${1:?usage: package_check.sh REPO LINUX_BUILD WINDOWS_BUILD}
LIN=${2:?usage: package_check.sh REPO LINUX_BUILD WINDOWS_BUILD}
WIN=${3:?usage: package_check.sh REPO LINUX_BUILD WINDOWS_BUILD}
if [ "$(id -u)" != 0 ]; then
  echo "FAIL: package_check needs root for dpkg's throw-away root" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=../e2e/check_lib.sh
source "$REPO/tests/e2e/check_lib.sh"

version=$(head -n 1 "$REPO/VERSION")
bash "$REPO/scripts/package.sh" --no-build --out "$work/dist" --linux-build "$LIN" \
  --windows-build "$WIN" || { bad "package.sh"; echo "0 passed, 1 failed"; exit 1; }
deb=$work/dist/quorvane_${version}_amd64.deb
zip=$work/dist/quorvane-$version-windows-x64.zip
check "package.sh wrote the .deb" [ -f "$deb" ]
check "package.sh wrote the zip" [ -f "$zip" ]

# The .deb.
check "control: package, version, architecture" bash -c \
  '[ "$(dpkg-deb -f "$1" Package Version Architecture)" = "$(printf "Package: quorvane\nVersion: %s\nArchitecture: amd64" "$2")" ]' \
  _ "$deb" "$version"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $6}' | sort >"$work/files.txt"
printf '%s\n' "-rw-r--r-- ./lib/systemd/system/quorvane.service" \
  "-rw-r--r-- ./usr/share/doc/quorvane/README.md" "-rwxr-xr-x ./usr/bin/quorvane-client" \
  "-rw-r--r-- ./usr/share/doc/quorvane/copyright.openssl" \
  "-rwxr-xr-x ./usr/bin/quorvane-devserver" | sort >"$work/want.txt"
check "the .deb holds exactly its five files, with their modes" diff "$work/want.txt" "$work/files.txt"
check "its dependencies resolve on this machine" apt-get install -s -q "$deb"

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# The throw-away root has no libc of its own to satisfy the dependencies: those were checked
# against this machine above.
dpkg_root() { dpkg --root="$root" --force-script-chrootless --force-depends "$@"; }
check "dpkg -i into a throw-away root" dpkg_root -i "$deb"
check "dpkg lists it installed" bash -c 'dpkg --root="$1" -s quorvane | grep -q "^Status: install ok installed$"' _ "$root"
check "the installed unit is in place" [ -f "$root/lib/systemd/system/quorvane.service" ]
"$root/usr/bin/quorvane-client" >/dev/null 2>"$work/usage.txt"
code=$?
check "the installed client runs (usage, exit 2)" bash -c \
  '[ "$1" = 2 ] && head -n 1 "$2" | grep -qx "Quorvane client"' _ "$code" "$work/usage.txt"
check "dpkg -r removes it" dpkg_root -r quorvane
left=$(find "$root" -type f ! -path "$root/var/lib/dpkg/*")
check "nothing of it is left" [ -z "$left" ]
check "dpkg lists it removed" bash -c '! dpkg --root="$1" -s quorvane 2>/dev/null | grep -q "^Status: install ok installed$"' _ "$root"

# The zip.
python3 - "$zip" "$version" >"$work/zipcheck.txt" 2>&1 <<'PY'
import sys, zipfile
path, version = sys.argv[1], sys.argv[2]
top = "quorvane-%s-windows-x64/" % version
names = sorted(zipfile.ZipFile(path).namelist())
want = sorted([top, top + "README.md", top + "install.cmd", top + "uninstall.cmd",
               top + "quorvane-client.exe"])
if names != want:
    sys.exit("zip holds %s, not %s" % (names, want))
print("zip layout ok")
PY
check "the zip holds exactly the exe, the two scripts and the README in one folder" \
  grep -qx "zip layout ok" "$work/zipcheck.txt"
mkdir -p "$work/unzip"
(cd "$work/unzip" && python3 -m zipfile -e "$zip" .)
dir=$work/unzip/quorvane-$version-windows-x64
exe=$dir/quorvane-client.exe
check "the scripts have CRLF line ends" bash -c \
  'for f in "$1"/*.cmd; do [ "$(grep -c $'"'"'\r$'"'"' "$f")" = "$(wc -l <"$f")" ] || exit 1; done' _ "$dir"
check "the exe is x86-64" bash -c 'x86_64-w64-mingw32-objdump -f "$1" | grep -q "file format pei-x86-64"' _ "$exe"
x86_64-w64-mingw32-objdump -p "$exe" >"$work/pe.txt"
sed -n 's/^\tDLL Name: //p' "$work/pe.txt" | tr 'A-Z' 'a-z' | sort >"$work/dlls.txt"
system_dlls="advapi32.dll bcrypt.dll iphlpapi.dll kernel32.dll msvcrt.dll mswsock.dll shell32.dll user32.dll winhttp.dll ws2_32.dll"
check "it imports only Windows' own DLLs" bash -c \
  'for d in $(cat "$1"); do [[ " $2 " == *" $d "* ]] || { echo "imports $d"; exit 1; }; done; [ -s "$1" ]' \
  _ "$work/dlls.txt" "$system_dlls"
check "it has a version resource" grep -q "Entry: ID: 0x000010," "$work/pe.txt"
check "its version information names the VERSION file's version" python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
for key in ("FileVersion", "ProductVersion"):
    if (key + "\0\0" + sys.argv[2]).encode("utf-16-le") not in data and \
       (key + "\0" + sys.argv[2]).encode("utf-16-le") not in data:
        sys.exit("no %s %s" % (key, sys.argv[2]))
' "$exe" "$version"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
