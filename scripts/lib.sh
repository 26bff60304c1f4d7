# What the project's scripts share: messages, checksums, stamps and locks, private apt
# configurations and moving a finished folder into place. Sourced, never run:
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# Messages begin with the script's name (pd_script, from $0 unless the script sets it).

pd_script=${pd_script:-$(basename "$0" .sh)}

# The model's path below the checkout, and below a bundle's Contents/Resources: its one home
# (CMake reads this line for the program, the bundle and the tests).
pd_model_path=mediapipe/models/blaze_face_short_range.tflite

# One line on standard error, and the script ends with status 1.
die() {
  echo "$pd_script: $*" >&2
  exit 1
}

sha256_of() {
  if command -v sha256sum >/dev/null 2>&1; then
    sha256sum "$1" | cut -d' ' -f1
  else
    shasum -a 256 "$1" | cut -d' ' -f1  # macOS
  fi
}

# check_sha256 FILE SHA256 [HINT]: a file that is not the pinned one is deleted, so that the next
# run fetches it anew, and the script ends saying so.
check_sha256() {
  local file=$1 expected=$2 hint=${3:-} actual
  actual=$(sha256_of "$file")
  [ "$actual" = "$expected" ] && return 0
  rm -f "$file"
  die "$(basename "$file") has SHA-256 $actual, not the pinned $expected; it was deleted${hint:+. $hint}"
}

# A stamp is a text file in a finished folder naming everything that decided its contents: a
# folder whose stamp holds exactly the recipe's text is used as it is, any other is made anew.
stamp_matches() {
  local stamp=$1 text=$2
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$text" ]
}

write_stamp() {
  printf '%s\n' "$2" >"$1"
}

# hold_lock LOCK SCRIPT ARGS...: runs the script again with the same arguments under an exclusive
# lock on the file LOCK, waiting for whoever holds it; returns at once in the run that holds it.
# After it, a script tests its stamp again: the one it waited for may have done the work.
hold_lock() {
  local lock=$1
  shift
  [ "${PD_HELD_LOCK:-}" = "$lock" ] && return 0
  export PD_HELD_LOCK=$lock
  if command -v flock >/dev/null 2>&1; then
    exec flock "$lock" bash "$@"
  fi
  # macOS has no flock(1); perl's flock(2) holds the same kind of lock for the child.
  exec perl -MFcntl=:flock -e 'open(my $l, ">>", shift) or die "$!\n"; flock($l, LOCK_EX) or die "$!\n";
    exec @ARGV or die "cannot run $ARGV[0]: $!\n"' "$lock" bash "$@"
}

# move_into_place NEW DEST: DEST replaced by the finished folder NEW in one rename, so that no
# caller ever sees half of it.
move_into_place() {
  local new=$1 dest=$2
  rm -rf "$dest.previous"
  if [ -e "$dest" ]; then mv "$dest" "$dest.previous"; fi
  mv "$new" "$dest"
  rm -rf "$dest.previous"
}

# private_apt DIR [-o OPTION]...: an apt configuration of the script's own in DIR, its sources
# in DIR/sources (filled by the caller), its lists and downloads beside them. It sets apt_options
# for apt-get and apt-cache. The machine's apt configuration is read, never changed.
private_apt() {
  local dir=$1
  shift
  rm -rf "$dir"
  mkdir -p "$dir/sources" "$dir/lists/partial" "$dir/cache/archives/partial"
  apt_options=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$dir/sources"
    -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache" -o "Dir::State::status=/dev/null"
    -o "APT::Sandbox::User=root" "$@")
}

# copy_machine_sources DIR: the machine's own apt entries, as they are, for a private_apt in DIR.
copy_machine_sources() {
  local file
  for file in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list /etc/apt/sources.list; do
    if [ -f "$file" ]; then cp "$file" "$1/sources/"; fi
  done
  [ -n "$(ls "$1/sources")" ] || die "no apt sources in /etc/apt to fetch the packages from"
}

# deb_src_sources DIR [SUITE...]: deb-src entries, component main, of the machine's own Debian
# mirror (the first of its entries for the machine's release) for each SUITE (default: that
# release), for a private_apt in DIR.
deb_src_sources() {
  local dir=$1 codename file suites
  shift
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || die "cannot tell the Debian release from /etc/os-release"
  suites="${*:-$codename}"
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk -v codename="$codename" -v suites="$suites" 'BEGIN { RS = ""; ORS = "\n\n" }
      $0 ~ ("(^|\n)Suites:[^\n]*[ \t]" codename "([ \t\n]|$)") {
        gsub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); gsub(/\nSuites:[^\n]*/, "\nSuites: " suites)
        gsub(/\nComponents:[^\n]*/, "\nComponents: main"); sub(/^\n/, ""); print; exit }' "$file"
  done >"$dir/sources/debian.sources"
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    if [ -f "$file" ]; then cat "$file"; fi
  done |
    awk -v codename="$codename" -v suites="$suites" '$1 == "deb" {
        for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) break
        if ($(i + 1) == codename && !seen[$i]++) {
          $1 = "deb-src"; n = split(suites, s, " ")
          for (j = 1; j <= n; j++) { $(i + 1) = s[j]; $(i + 2) = "main"; NF = i + 2; print } } }' \
      >"$dir/sources/debian.list"
  [ -s "$dir/sources/debian.sources" ] || [ -s "$dir/sources/debian.list" ] ||
    die "no Debian $codename entry in /etc/apt to fetch the sources from; add one, or put the files by hand where this script says"
}

# fetch_debian_source DEBIAN_SOURCE FILE SHA256 DIR LOG: one file of a Debian source package
# (apt-get source --print-uris through apt_options) downloaded into DIR, checked as it comes.
fetch_debian_source() {
  local debian_source=$1 file=$2 sha256=$3 dir=$4 log=$5 uri
  uri=$({ apt-get "${apt_options[@]}" -qq source --print-uris "$debian_source" 2>>"$log" || true; } |
    awk -v f="$file" '$2 == f { gsub(/'\''/, "", $1); print $1 }')
  [ -n "$uri" ] || die "Debian's archive does not offer $file for $debian_source (see $log); put the file (SHA-256 $sha256) in $dir/ by hand"
  /usr/lib/apt/apt-helper -o "APT::Sandbox::User=root" download-file "$uri" "$dir/$file.part" \
    "SHA256:$sha256" >>"$log" 2>&1 ||
    die "could not download $uri with SHA-256 $sha256 (see $log); check the network, or put the file in $dir/ by hand"
  mv "$dir/$file.part" "$dir/$file"
}

# failed_step STEP WHAT LOG: a build step failed: the log's last lines, then the end.
failed_step() {
  echo "$pd_script: $1 failed; the last lines of $3:" >&2
  tail -n 30 "$3" >&2
  die "$1 of $2 failed (full log: $3)"
}
