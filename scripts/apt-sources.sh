# shellcheck shell=bash
# Sourced by scripts/setup: deb-src entries derived from the machine's own apt sources, so that
# the source packages come from the archives its binary packages come from, whichever they are.

# deb_src_one_line FILE...: for every "deb" line of the one-line files (sources.list, *.list),
# the same line as "deb-src", its options and components kept. Files that do not exist are
# skipped.
deb_src_one_line() {
  local file
  for file; do
    [ -f "$file" ] || continue
    awk '{
      sub(/#.*/, "")
      sub(/[ \t\r]+$/, "")
      if ($1 != "deb") next
      sub(/^[ \t]*deb[ \t]+/, "deb-src ")
      print
    }' "$file"
  done
}

# deb_src_deb822 FILE...: for every enabled stanza of the deb822 files (*.sources) whose Types
# hold "deb" but not "deb-src", the same stanza with "Types: deb-src", every other field
# (continuation lines included) kept, comments dropped. Stanzas are separated by a blank line.
# Files that do not exist are skipped.
deb_src_deb822() {
  local file files=()
  for file; do
    [ -f "$file" ] && files+=("$file")
  done
  [ "${#files[@]}" -gt 0 ] || return 0
  awk '
    function flush(  i) {
      if (n > 0 && deb && !src && !disabled) {
        if (printed++) print ""
        for (i = 1; i <= n; i++) print kept[i]
      }
      n = 0; deb = 0; src = 0; disabled = 0; field = ""
    }
    function types(words) {
      words = " " words " "
      if (words ~ /[ \t]deb[ \t]/) deb = 1
      if (words ~ /[ \t]deb-src[ \t]/) src = 1
    }
    FNR == 1 { flush() }
    { sub(/\r$/, "") }
    /^#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ {
      if (field == "types") types($0)
      else kept[++n] = $0
      next
    }
    {
      field = tolower($0); sub(/[ \t]*:.*/, "", field)
      value = $0; sub(/^[^:]*:[ \t]*/, "", value)
      if (field == "types") {
        types(value)
        kept[++n] = "Types: deb-src"
        next
      }
      if (field == "enabled" && tolower(value) ~ /^(no|false|off|0)[ \t]*$/) disabled = 1
      kept[++n] = $0
    }
    END { flush() }' "${files[@]}"
}
