#!/usr/bin/env bash
# Fails when a relative link in README.md, CONTRIBUTING.md or docs/ names a
# file that does not exist, or a heading that the file it names does not have.
# Web links are not followed. Links inside fenced code blocks are not links.
#   scripts/check-links.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The anchor a Markdown heading gets: lower case, punctuation dropped, blanks
# turned into hyphens.
anchors_of() {
  awk '/^```/ { fenced = !fenced; next } !fenced && /^#+ / { sub(/^#+ +/, ""); print }' "$1" |
    tr '[:upper:]' '[:lower:]' | sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g'
}

# Every [text](target) outside fenced code, one target per line.
targets_of() {
  awk '/^```/ { fenced = !fenced; next } !fenced { print }' "$1" |
    grep -o '\]([^)[:space:]]*)' | sed -e 's/^](//' -e 's/)$//' || true
}

mapfile -t pages < <(
  for page in README.md CONTRIBUTING.md; do [[ -f $page ]] && echo "$page"; done
  find docs -name '*.md' | sort
)

broken=0
checked=0
for page in "${pages[@]}"; do
  dir=$(dirname "$page")
  while IFS= read -r target; do
    case $target in
      '' | http://* | https://* | mailto:*) continue ;;
    esac
    checked=$((checked + 1))
    path=${target%%#*}
    anchor=
    [[ $target == *'#'* ]] && anchor=${target#*#}
    if [[ -z $path ]]; then
      file=$page
    else
      file=$dir/$path
    fi
    if [[ ! -e $file ]]; then
      echo "check-links: $page: $target: no such file" >&2
      broken=$((broken + 1))
      continue
    fi
    if [[ -n $anchor && -f $file && $file == *.md ]] && ! anchors_of "$file" | grep -qxF "$anchor"; then
      echo "check-links: $page: $target: no such heading" >&2
      broken=$((broken + 1))
    fi
  done < <(targets_of "$page")
done

if ((broken > 0)); then
  echo "check-links: $broken broken of $checked relative links" >&2
  exit 1
fi
echo "check-links: ${#pages[@]} pages, $checked relative links, none broken"
