# What the packaging tests share. Sourced with the build directory in $build
# and the source directory in $source; every test works in its own temporary
# directory $work, removed at the end with whatever it started.
set -euo pipefail

# A missing tool skips the test, except in CI (KOR_CI set), which must
# install every tool the tests need: there it fails.
skip() {
  [ -z "${KOR_CI:-}" ] || fail "$* (.ci/run must provide it)"
  echo "SKIP: $*"
  exit 77
}
fail() { echo "FAIL: $*" >&2; exit 1; }
# need TOOL:PACKAGE...: each tool, with the Debian package that brings it,
# which the message names.
need() {
  local tool
  for tool; do
    command -v "${tool%%:*}" >/dev/null || skip "${tool%%:*} is not installed (Debian package ${tool#*:})"
  done
}
need_root() { [ "$(id -u)" = 0 ] || skip "needs root (private mount and network namespaces)"; }

work=$(mktemp -d /tmp/kor-pkg-XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in ${pids[@]+"${pids[@]}"}; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  # Never remove through a mount: a private root's mounts go first.
  if findmnt -rn -o TARGET | grep "^$work/" >/dev/null; then
    # A mount a process still holds is detached all the same: nothing
    # below can be reached through it afterwards.
    umount -R "$work/root" 2>/dev/null || umount -R -l "$work/root" 2>/dev/null || true
    if findmnt -rn -o TARGET | grep "^$work/" >/dev/null; then echo "mounts left under $work:" >&2; findmnt -rn -o TARGET | grep "^$work/" >&2; return; fi
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Builds the Debian package with `cpack -G DEB` into $work/pkg (the build
# tree keeps no package state) and sets $version (with its Debian
# revision) and $deb, the package's path.
build_deb() {
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack -G DEB"; }
  local upstream revision
  upstream=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
  revision=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_RELEASE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
  [ -n "$upstream" ] && [ -n "$revision" ] || fail "no version or Debian revision in CPackConfig.cmake"
  version=$upstream-$revision
  deb=$work/pkg/kor_${version}_$(dpkg --print-architecture).deb
  [ -f "$deb" ] || { ls "$work/pkg"; fail "no $deb"; }
}

# Installs $deb with `dpkg -i` into the scratch root $1, whose fresh dpkg
# database knows the libraries the package depends on as installed (as
# they are on this host).
install_deb() {
  local scratch=$1 admin=$1/var/lib/dpkg deps
  mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
  touch "$admin/available"
  deps=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | sed '/^$/d')
  # shellcheck disable=SC2086
  dpkg-query -s $deps >"$admin/status" || fail "the host lacks a dependency: $deps"
  dpkg --root="$scratch" --force-script-chrootless -i "$deb" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "dpkg -i"; }
}

# Installs the build tree under $1 (DESTDIR), as `DESTDIR=$1 cmake --install`.
stage_install() {
  DESTDIR="$1" cmake --install "$build" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; }
}

# The staged tree's files and links, one "path mode" or "path -> target" a
# line, sorted, paths relative to the tree.
list_tree() {
  (cd "$1" && find . \( -type f -printf '%P %m\n' \) -o \( -type l -printf '%P -> %l\n' \)) | LC_ALL=C sort
}

# The layout `cmake --install` must give: the fixed list, plus each manual
# page of man/ compressed in its section, plus the links to korsend(8).
expected_layout() {
  local page name
  {
    grep -v '^#' "$source/tests/packaging/expected-layout.txt" | sed '/^$/d'
    for page in "$source"/man/*.[158]; do
      [ -e "$page" ] || continue
      name=${page##*/}
      echo "usr/share/man/man${name##*.}/$name.gz 644"
    done
    if [ -e "$source/man/korsend.8" ]; then
      echo "usr/share/man/man8/korsend-4.2.8.gz -> korsend.8.gz"
      echo "usr/share/man/man8/korsend-sock.8.gz -> korsend.8.gz"
    fi
  } | LC_ALL=C sort
}

# Runs this script again ("$0" "$@") in private mount and network namespaces
# with the loopback interface up, unless it already runs there.
enter_namespaces() {
  [ -n "${KOR_TEST_PRIVATE:-}" ] && { ip link set lo up; return 0; }
  rm -rf "$work"
  KOR_TEST_PRIVATE=1 exec unshare --mount --net --propagation private bash "$0" "$@"
}

# Builds at $work/root (a tmpfs of its own) a root directory for chroot
# that holds the staged /usr/kor of $1 and, read-only, the host's other /usr
# directories (its libraries and tools), an /etc of a few copied files, /tmp,
# /run and /dev/null. Only in private mount namespaces (enter_namespaces).
make_private_root() {
  local dest=$1 root=$work/root dir name file
  [ -n "${KOR_TEST_PRIVATE:-}" ] || fail "make_private_root outside private namespaces"
  mkdir -p "$root"
  mount -t tmpfs -o mode=0755 kor-test "$root"
  mkdir -p "$root/usr/kor" "$root/etc" "$root/tmp" "$root/dev" "$root/proc" "$root/run"
  chmod 1777 "$root/tmp"
  mount --bind -o ro "$dest/usr/kor" "$root/usr/kor"
  for dir in /usr/*/; do
    name=${dir%/}; name=${name##*/}
    [ "$name" = kor ] && continue
    mkdir "$root/usr/$name"
    mount --bind -o ro "$dir" "$root/usr/$name"
  done
  for name in bin sbin lib lib32 lib64 libx32; do
    if [ -L "/$name" ]; then
      ln -s "$(readlink "/$name")" "$root/$name"
    elif [ -d "/$name" ]; then
      mkdir "$root/$name"
      mount --bind -o ro "/$name" "$root/$name"
    fi
  done
  for file in ld.so.cache passwd group nsswitch.conf hosts manpath.config; do
    [ -e "/etc/$file" ] && cp "/etc/$file" "$root/etc/"
  done
  touch "$root/dev/null"
  mount --bind /dev/null "$root/dev/null"
  mount -t proc proc "$root/proc"
}

# ---- The sample printcap's printers, each printed through korsim ----------

# The printers of a printcap, by their lp= fields.
printers_of() { grep -v '^#' "$1" | grep -o ':lp=[^:]*:' | sed 's/^:lp=//; s/:$//'; }

# Jobs for the sample printers and what the printer port must get for each:
# text printers get a carriage return after each line feed, the filter's
# printer expanded tabs as well, binary printers the bytes as they are.
make_jobs() {
  local dir=$1
  printf 'first line\n\tsecond line\n' >"$dir/text.job"
  printf 'first line\n\r\tsecond line\n\r' >"$dir/text.want"
  printf 'first line\n\r        second line\n\r' >"$dir/tabs.want"
  printf '%%PDF-1.4\n\r\n\000\377\001 binary\n%%%%EOF\n' >"$dir/pdf.job"
  printf '%%!PS\n(hello) show\nshowpage\n' >"$dir/ps.job"
  cp "$dir/pdf.job" "$dir/pdf.want"
}
declare -A job_of=([lp1]=text [lp2]=text [lp3]=text [ps1]=ps [pdf1]=pdf)
declare -A want_of=([lp1]=text [lp2]=text [lp3]=tabs [pdf1]=pdf)

# An RFC 1179 spool directory: the spooler's lock file naming a job's
# control file, and that control file.
make_spool() {
  mkdir -p "$1"
  printf '4242\ncfA042work.example\n' >"$1/lock"
  printf 'Hwork.example\nPalice\nJQuarterly report\nCA\nLalice\nfdfA042work.example\nNreport.ps\n' \
    >"$1/cfA042work.example"
}

# Starts korsim as the print server at address $1 (queue service and data
# port 9100), storing into $work/out; its events go to $work/korsim.log.
start_korsim() {
  mkdir -p "$work/out"
  "$build/bin/korsim" --addr="$1" --any-addr --queue --data-port=9100 --out="$work/out" \
    --time-limit=120 >"$work/korsim.log" 2>&1 &
  pids+=($!)
  local _
  for _ in $(seq 100); do grep -q 'ready' "$work/korsim.log" && return 0; sleep 0.05; done
  cat "$work/korsim.log"; fail "korsim did not start"
}

# The file korsim stored for its n-th finished connection, once it is whole.
stored_file() {
  local n=$1 _ line
  for _ in $(seq 200); do
    line=$(grep ' bytes stored in ' "$work/korsim.log" | sed -n "${n}p")
    [ -n "$line" ] && { echo "${line##* stored in }"; return 0; }
    sleep 0.05
  done
  cat "$work/korsim.log" >&2; fail "korsim stored no connection $n"
}

# Checks what the print server got for a banner printer: the accounting
# header, then the banner made of the templates in $2, then the job.
check_banner_job() {
  local got=$1 templates=$2 job=$3 start
  head -n1 "$got" | grep 'JOB-HEADER.*CLIENT: alice' >/dev/null || fail "no accounting header before the banner"
  start=$(grep -a -b -o -m1 '^%!PS-Adobe-3.0' "$got" | cut -d: -f1) || fail "no PostScript banner"
  cmp -s -i "$start:0" -n "$(stat -c %s "$templates/psbsd1")" "$got" "$templates/psbsd1" ||
    fail "the banner does not begin with $templates/psbsd1"
  cat "$templates/psbsd2" "$job" | cmp -s - <(tail -c $(($(stat -c %s "$templates/psbsd2") + $(stat -c %s "$job"))) "$got") ||
    fail "the banner does not end with $templates/psbsd2 before the job"
}

# Prints one job to every printer of printcap $1 with run_korsend PRINTER
# (defined by the caller; job on standard input), the banner templates in $2,
# and checks what korsim stored for each.
print_examples() {
  local printcap=$1 templates=$2 printer n=0 got status
  make_jobs "$work"
  for printer in $(printers_of "$printcap"); do
    [ -n "${job_of[$printer]:-}" ] || fail "no test job for the sample printer $printer"
    status=0
    run_korsend "$printer" <"$work/${job_of[$printer]}.job" || status=$?
    [ "$status" = 0 ] || fail "korsend $printer exited with $status"
    n=$((n + 1))
    got=$(stored_file $n)
    if [ "$printer" = ps1 ]; then
      check_banner_job "$got" "$templates" "$work/ps.job"
    else
      cmp -s "$got" "$work/${want_of[$printer]}.want" ||
        { od -c "$got" | head; fail "printer $printer got other bytes"; }
    fi
    echo "ok: $printer"
  done
  [ $n -ge 5 ] || fail "only $n sample printers"
}

# ---- Debian's cupsd in a private root ------------------------------------

# Lays out in the private root $root (make_private_root) what Debian's cups
# package installs and its install script makes: the folders, the shipped
# cupsd.conf and cups-files.conf (its default Printcap setting,
# /run/cups/printcap) and /etc/printcap a link to that file. Also fonts for
# CUPS's filters and a host name to print. The test needs cupsd (cups),
# lp, lpadmin, lpinfo and lpstat (cups-client), unshare, chroot, ip, mount
# and findmnt, and /usr/share/cups/cupsd.conf.default (cups-daemon).
debian_cupsd_root() {
  mkdir -p "$root/etc/cups/ppd" "$root/etc/cups/ssl" "$root/var/spool/cups/tmp" "$root/var/cache/cups" \
    "$root/var/log/cups" "$root/run/cups" "$root/var/lib"
  ln -s /run "$root/var/run"
  cp /usr/share/cups/cupsd.conf.default "$root/etc/cups/cupsd.conf"
  # cupsd writes its files (the printcap among them) up to 30 s after a
  # change, by default; at once here, so the test need not wait.
  echo "DirtyCleanInterval 0" >>"$root/etc/cups/cupsd.conf"
  cp /usr/share/cups/cups-files.conf.default "$root/etc/cups/cups-files.conf"
  grep -q '^Printcap' "$root/etc/cups/cups-files.conf" && fail "the shipped cups-files.conf sets Printcap"
  chgrp lp "$root/etc/cups/ppd" "$root/var/spool/cups" "$root/var/spool/cups/tmp" "$root/var/cache/cups"
  chmod 0710 "$root/var/spool/cups"
  chmod 01770 "$root/var/spool/cups/tmp"
  chmod 0770 "$root/var/cache/cups"
  ln -s /run/cups/printcap "$root/etc/printcap"
  cp -r /etc/fonts "$root/etc/"
  echo "kor-test-host" >"$root/etc/hostname"
}
# A Debian host with the install tree $1 (staged, or unpacked by dpkg) at
# $work/root, in $root: make_private_root, the tree's links on the PATH and
# its backend joined to the host's own folders as dpkg -i puts them there,
# and Debian's cupsd laid out (debian_cupsd_root).
debian_host_root() {
  local dir
  make_private_root "$1"
  root=$work/root
  for dir in usr/bin usr/sbin usr/lib/cups/backend; do
    [ -d "$1/$dir" ] || fail "the install has no $dir"
    mount -t overlay -o "lowerdir=$1/$dir:/$dir" kor-test "$root/$dir"
  done
  debian_cupsd_root
}
# README's line that starts the stand-in print server, without its "&".
readme_korsim_line() {
  local line
  line=$(grep -m1 '^    korsim --addr=' "$source/README.md" | sed 's/^    //; s/ &$//')
  [ -n "$line" ] || fail "README starts no korsim"
  echo "$line"
}

cupsd_pid=
start_cupsd() {
  chroot "$root" /usr/sbin/cupsd -f >>"$work/cupsd.out" 2>&1 &
  cupsd_pid=$!
  pids+=("$cupsd_pid")
  local _
  for _ in $(seq 100); do
    chroot "$root" lpstat -r 2>/dev/null | grep -q 'is running' && return 0
    sleep 0.1
  done
  cat "$work/cupsd.out" "$root/var/log/cups/error_log" 2>/dev/null; fail "cupsd did not start"
}
stop_cupsd() {
  kill "$cupsd_pid"
  wait "$cupsd_pid" 2>/dev/null || true
}
in_root() { chroot "$root" "$@"; }

# Waits until job $2 of queue $1 is done.
wait_done() {
  local queue=$1 id=$2 _
  for _ in $(seq 300); do
    in_root lpstat -W completed -o "$queue" | grep -q "^$id " && return 0
    sleep 0.1
  done
  in_root lpstat -l -p "$queue" >&2; tail -50 "$root/var/log/cups/error_log" >&2
  fail "job $id on $queue did not complete"
}
# Prints and returns once the job is done.
print_job() {
  local queue=$1 file=$2 out
  out=$(in_root lp -d "$queue" "$file") || fail "lp -d $queue $file: $out"
  wait_done "$queue" "$(sed -n 's/^request id is \([^ ]*\) .*/\1/p' <<<"$out")"
}
