#!/usr/bin/env bash
# What the bash completion offers, asked the way bash asks: COMP_WORDS split
# at "=" as the default COMP_WORDBREAKS splits them, the cursor on the last
# word. Usage: completion_test.sh COMPLETION_DIR
set -u
dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir conf.d
touch connwright.json notes.txt 'with space.json'

flags="-action -config -location -name -project -token -type"
actions="create create-gitlab delete get inspect list listrepos"

# The words of the command line (shell syntax, "" for an empty word) and the
# replies expected, in any order; a reply holding a blank is quoted.
cases=(
  'connwright -act'                 '-action'
  'connwright -'                    "$flags"
  'connwright ""'                   "$flags"
  'connwright --ty'                 '--type'
  'connwright -action ""'           "$actions"
  'connwright -action li'           'list listrepos'
  'connwright --action cre'         'create create-gitlab'
  'connwright -action = ""'         "$actions"
  'connwright -action = li'         'list listrepos'
  'connwright -action=li'           '-action=list -action=listrepos'
  'connwright -type ""'             'GITHUB GITLAB'
  'connwright -type = GITL'         'GITLAB'
  'connwright -config ""'           'conf.d connwright.json notes.txt "with space.json"'
  'connwright -config conn'         'connwright.json'
  'connwright -config w'            '"with space.json"'
  'connwright -config = n'          'notes.txt'
  'connwright -name ""'             ''
  'connwright -token ""'            ''
  # A value that looks like a flag is still the value of the flag before it.
  'connwright -name -action ""'     "$flags"
  'connwright -name -action -t'     '-token -type'
  'connwright -project=p -act'      '-action'
  'connwright -project = p -act'    '-action'
  'connwright -project p -action "" -location ""' ''
  # The first word that is not a flag ends the flags.
  'connwright list -'               ''
  'connwright -project p list -act' ''
  'connwright -- -'                 ''
  'connwright - -'                  ''
)

failures=0
for ((i = 0; i < ${#cases[@]}; i += 2)); do
  words=${cases[i]}
  eval "argv=($words)"
  expected=$(eval "printf '%s\n' ${cases[i + 1]}" | sed '/^$/d' | sort)
  got=$(bash --norc --noprofile -c '
    source "$1/connwright.bash" || exit 1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _connwright connwright "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$dir" "${argv[@]}" 2>&1 | sed '/^$/d' | sort)
  if [[ $got != "$expected" ]]; then
    echo "FAIL: $words<TAB>"
    echo "  expected: $(echo $expected)"
    echo "  got:      $(echo $got)"
    failures=$((failures + 1))
  fi
done

# The function is what "connwright" completes with.
registered=$(bash --norc --noprofile -c 'source "$1/connwright.bash"; complete -p connwright' _ "$dir")
[[ $registered == *"-F _connwright connwright" ]] || { echo "FAIL: not registered: $registered"; failures=$((failures + 1)); }

# The zsh function at least parses, and says what it completes.
if ! zsh -n "$dir/_connwright"; then echo "FAIL: zsh -n _connwright"; failures=$((failures + 1)); fi
[[ $(head -n 1 "$dir/_connwright") == "#compdef connwright" ]] || { echo "FAIL: _connwright lacks #compdef"; failures=$((failures + 1)); }

((failures == 0)) && echo "all completion cases pass"
exit $((failures > 0))
