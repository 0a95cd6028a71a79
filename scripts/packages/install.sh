#!/usr/bin/env bash
# Installs the Debian packages of the lists named (daemon, tests: the files NAME.txt beside this
# one) that are not installed yet; when all of them are, apt is not asked at all. Used by
# scripts/setup.sh and scripts/test.sh, as root.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The first word of each line that is not a comment.
wanted=()
for list in "$@"; do
  while read -r name _; do wanted+=("$name"); done < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$here/$list.txt")
done
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null |
  awk '$NF == "installed" { print $1 }' || true)
missing=()
for name in "${wanted[@]}"; do
  grep -qxF "$name" <<<"$installed" || missing+=("$name")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${#missing[@]} packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
