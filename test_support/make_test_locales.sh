#!/usr/bin/env bash
# make_test_locales.sh <dir>: compiles the locales the locale tests run under (decimal comma, digit
# grouping by '.' and by a space, Turkish case rules) into <dir>, for LOCPATH=<dir>: nothing on
# the system changes. A locale already there is kept. Prints the names it could make, one a line;
# exits 1 with a message when localedef or the locale sources (Debian's "locales") are missing.
set -u
dir=${1:?usage: make_test_locales.sh <dir>}
if ! command -v localedef >/dev/null || [ ! -d /usr/share/i18n/locales ]; then
  echo "localedef or /usr/share/i18n/locales missing (Debian package 'locales')" >&2
  exit 1
fi
mkdir -p "$dir" || exit 1
# Tests starting together wait for the first to compile them rather than each compiling its own.
exec 9>"$dir/.lock" && command -v flock >/dev/null && flock 9
made=0
for name in de_DE fr_FR tr_TR; do
  target="$dir/$name.UTF-8"
  if [ ! -f "$target/LC_NUMERIC" ]; then
    # Built aside and renamed, so that a test never sees half a locale.
    work=$(mktemp -d "$dir/.$name.XXXXXX") || exit 1
    if localedef -i "$name" -f UTF-8 "$work/$name.UTF-8" >/dev/null 2>"$work/error"; then
      mv -T "$work/$name.UTF-8" "$target" 2>/dev/null || true
    else
      cat "$work/error" >&2
    fi
    rm -rf "$work"
  fi
  if [ -f "$target/LC_NUMERIC" ]; then
    echo "$name.UTF-8"
    made=$((made + 1))
  fi
done
[ "$made" -gt 0 ]
