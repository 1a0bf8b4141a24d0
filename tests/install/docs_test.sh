#!/usr/bin/env bash
# The flags and actions that the manual page, the README and the shell
# completion describe are the ones the programs define: connwright's usage
# listing and action table, connwright-emulator's --help. Also lints the
# manual pages. Usage: docs_test.sh CONNWRIGHT EMULATOR SOURCE_DIR
set -u
bin=$1
emulator=$2
src=$(cd "$3" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
words() { tr ' ' '\n' | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'; }

# --- what the programs define ----------------------------------------------
# The usage listing: "  -NAME string", then the help text, which ends in
# (default "VALUE") when there is one.
"$bin" -h 2>"$work/usage" >/dev/null || fail "connwright -h exits with $?"
program_flags=$(sed -n 's/^  -\([a-z]*\) string$/\1/p' "$work/usage" | words)
program_defaults=$(awk '/^  -[a-z]+ string$/ { name = substr($1, 2); next }
  name != "" { d = ""; if (match($0, /\(default "[^"]*"\)$/)) d = substr($0, RSTART + 10, RLENGTH - 12)
               print name "=" d; name = "" }' "$work/usage" | words)
# The action table in main.cc: {"NAME", needsName, function}.
program_actions=$(sed -n '/kActions\[\] = {/,/^};/p' "$src/src/main.cc" |
  sed -n 's/^ *{"\([a-z-]*\)",.*/\1/p' | words)
[[ $program_flags == "action config location name project token type" ]] ||
  fail "usage listing not understood: $program_flags"

# Each action read from the table is accepted, and only those: an unknown
# action is refused after the client is built, an accepted one goes on to
# its request, which finds nothing listening.
run_action() {
  env -i PATH="$PATH" HOME="$work" CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD=http://127.0.0.1:1/ \
    "$bin" -project p -name n -token t -action "$1" 2>&1 >/dev/null | grep -c 'Unknown action'
}
for action in $program_actions; do
  [[ $(run_action "$action") == 0 ]] || fail "connwright refuses action '$action' of its own table"
done
[[ $(run_action no-such-action) == 1 ]] || fail "connwright accepts an unknown action"

# --- what the documents say --------------------------------------------------
page=$src/man/connwright.1
section() { awk -v from="$2" '$0 == ".Sh " from { on = 1; next } /^\.Sh / { on = 0 } on' "$1"; }
man_flags=$(section "$page" OPTIONS | sed -n 's/^\.It Fl \([a-z]*\) Ar .*/\1/p' | words)
man_synopsis=$(section "$page" SYNOPSIS | sed -n 's/^\.Op Fl \([a-z]*\) Ar .*/\1/p' | words)
# Each flag item says "Default:" then .Dq VALUE, or "No default."
man_defaults=$(section "$page" OPTIONS | awk '
  /^\.It Fl [a-z]+ Ar / { if (name != "") print name "=" d; name = $3; d = ""; grab = 0; next }
  /^\.It / { if (name != "") print name "=" d; name = ""; next }
  /^Default:$/ { grab = 1; next }
  grab && /^\.Dq / { d = $2; grab = 0 }
  END { if (name != "") print name "=" d }' | words)
man_actions=$(section "$page" ACTIONS | sed -n 's/^\.It Cm \([a-z-]*\)$/\1/p' | words)

readme=$src/README.md
readme_flags=$(sed -n 's/^| `-\([a-z]*\)` |.*/\1/p' "$readme" | words)
readme_defaults=$(sed -n 's/^| `-\([a-z]*\)` | `\{0,1\}\([^|`]*\)`\{0,1\} *|.*/\1=\2/p' "$readme" | sed 's/ *$//' | words)
readme_actions=$(grep '^| `-action` |' "$readme" | cut -d'|' -f4 | grep -o '`[a-z-]*`' | tr -d '`' | words)

complete_with() {
  bash --norc --noprofile -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _connwright
    printf "%s\n" "${COMPREPLY[@]}"' _ "$src/completion/connwright.bash" "$@"
}
bash_flags=$(complete_with connwright - | sed 's/^-//' | words)
bash_actions=$(complete_with connwright -action "" | words)
zsh_flags=$(sed -n "s/^ *'\*-\([a-z]*\)\[.*/\1/p" "$src/completion/_connwright" | words)
zsh_actions=$(sed -n "s/^ *'\*-action\[.*:(\(.*\))' *\\\\$/\1/p" "$src/completion/_connwright" | words)

# --- compared ----------------------------------------------------------------
while IFS='|' read -r what got want; do
  [[ $got == "$want" ]] || fail "$what: [$got], the program: [$want]"
done <<TABLE
flags of the manual page|$man_flags|$program_flags
flags of the manual page's synopsis|$man_synopsis|$program_flags
defaults of the manual page|$man_defaults|$program_defaults
actions of the manual page|$man_actions|$program_actions
flags of the README|$readme_flags|$program_flags
defaults of the README|$readme_defaults|$program_defaults
actions of the README|$readme_actions|$program_actions
flags of the bash completion|$bash_flags|$program_flags
actions of the bash completion|$bash_actions|$program_actions
flags of the zsh completion|$zsh_flags|$program_flags
actions of the zsh completion|$zsh_actions|$program_actions
TABLE

# The emulator's page lists the options its --help lists.
"$emulator" --help >"$work/emulator-help" || fail "connwright-emulator --help exits with $?"
emulator_flags=$(grep -o '^  --[a-z-]*' "$work/emulator-help" | sed 's/^  --//' | words)
emulator_man=$(section "$src/man/connwright-emulator.1" OPTIONS | grep '^\.It ' | grep -o 'Fl -[a-z-]*' | sed 's/^Fl -//' | words)
[[ $emulator_man == "$emulator_flags" ]] ||
  fail "options of the emulator's manual page: [$emulator_man], its --help: [$emulator_flags]"

# mandoc finds nothing above style level, and man renders the pages.
for p in "$src"/man/*.1; do
  lint=$(mandoc -T lint -W warning "$p" 2>&1) || fail "mandoc -T lint $(basename "$p"): $lint"
  [[ -z $lint ]] || fail "mandoc -T lint $(basename "$p"): $lint"
  MANWIDTH=80 man -l "$p" 2>/dev/null | grep -q '^EXIT STATUS' || fail "man -l $(basename "$p") renders no EXIT STATUS"
done

((failures == 0)) && echo "the documents agree with the programs"
exit $((failures > 0))
