#!/usr/bin/env bash
# scripts/check-group on the demo's groups and on broken copies of them: what it refuses (status
# 1, one line naming the file, line and column), what it only warns about (status 0), and that
# every demo group passes. Prints "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
check="$here/scripts/check-group"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

# <name> <file> <status wanted> <text the output must hold>
expect() {
  local out status
  out="$("$check" "$2" 2>&1)"
  status=$?
  if [ "$status" = "$3" ] && [[ "$out" == *"$4"* ]] && [[ "$out" != *Traceback* ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s: status %s (want %s), output:\n%s\n(want it to hold: %s)\n' "$1" "$status" "$3" "$out" "$4"
  fi
}
# <name> <sed program>: a copy of demo/group.json changed by the program.
variant() {
  sed "$2" "$here/demo/group.json" >"$work/$1.json"
  printf '%s' "$work/$1.json"
}

expect "the demo group" "$here/demo/group.json" 0 ""
expect "the demo's second group" "$here/demo/group-v2.json" 0 ""
f="$(variant comma '5s/$/,,/')"
expect "a syntax error" "$f" 1 "$f, line 5, column 13: the group file is not valid JSON"
head -c 300 "$here/demo/group.json" >"$work/cut.json"
expect "a file cut short" "$work/cut.json" 1 "$work/cut.json, line 12, column 19:"
printf '' >"$work/empty.json"
expect "an empty file" "$work/empty.json" 1 "$work/empty.json, line 1, column 1:"
expect "no file" "$work/none.json" 1 "cannot read the group file $work/none.json"
/usr/bin/python3 -c 'print("[" * 100000)' >"$work/deep.json"
expect "a file nested too deeply" "$work/deep.json" 1 "$work/deep.json: the group file nests its values too deeply"
f="$(variant misspelt '0,/"MemorySize"/s//"MemroySize"/')"
expect "an unknown field" "$f" 0 \
  "$f, line 37, column 13: \"MemroySize\" in GroupDefinitions.Lumos.Content[0].DeploymentConfiguration is not a field the group model knows; the daemon ignores it (did you mean \"MemorySize\"?)"
f="$(variant lowercase '0,/"MemorySize"/s//"memorysize"/')"
expect "a field in another letter case" "$f" 0 ""
f="$(variant program 's/"subscriber.sh"/"nothere.sh"/')"
expect "a function without its program" "$f" 1 \
  "$f, line 61, column 24: the program \"nothere.sh\" of zrn:zanth:lumo:eu-north-1:150987654321:function:subscriber:1 is not in $here/demo/functions"
f="$(variant kind 's/"Timeout": 5,/"Timeout": "5",/')"
expect "a value of the wrong kind" "$f" 1 "$f, line 38, column 24: GroupDefinitions.Lumos.Content[0].DeploymentConfiguration.Timeout is \"5\""
f="$(variant mode '0,/"IsolationMode": "NoContainer"/s//"IsolationMode": "Container"/')"
expect "an isolation mode the model does not know" "$f" 1 \
  "$f, line 20, column 28: GroupDefinitions.Lumos.DefaultConfig.Execution.IsolationMode is \"Container\"; it takes one of \"FerngateContainer\", \"NoContainer\", \"Default\", \"\""
f="$(variant space '0,/"Space": 25600/s//"Space": 0/')"
expect "a log space of 0" "$f" 1 "$f, line 179, column 20: GroupDefinitions.Logging.Content[0].Space is 0"

# A fault in the second function is shown at its own line, not at the first function's same key.
f="$(variant second-memory '64s/32768/"32768"/')"
expect "a wrong value in the second function" "$f" 1 \
  "$f, line 64, column 27: GroupDefinitions.Lumos.Content[1].DeploymentConfiguration.MemorySize is \"32768\""
f="$(variant second-pinned '60s/true/"yes"/')"
expect "a wrong Pinned in the second function" "$f" 1 \
  "$f, line 60, column 23: GroupDefinitions.Lumos.Content[1].DeploymentConfiguration.Pinned is \"yes\""

# Values of the right kind that the daemon's validation refuses (it would run its fallback group):
# <name> <sed program> <the line the message must hold>.
lumo1="GroupDefinitions.Lumos.Content[1].DeploymentConfiguration"
while IFS='|' read -r name program want; do
  f="$(variant refused "$program")"
  expect "$name" "$f" 1 "$f, $want"
done <<CASES
a timeout of 0|65s/5/0/|line 65, column 24: $lumo1.Timeout is 0; the daemon takes 1 (second) or more
no timeout|65d|line 58, column 11: $lumo1.Timeout is null
a priority of 3|59s/1/3/|line 59, column 25: $lumo1.Priority is 3; the daemon takes 1 or 2
too little memory for a container|64s/32768/1024/|line 64, column 27: $lumo1.MemorySize is 1024; a function in a container needs 2048 (KiB) or more
json for an executable|63s/binary/json/|line 63, column 29: $lumo1.EncodingType is "json"; a Runtime of "executable" takes "binary"
no runtime|62d|line 58, column 11: $lumo1.Runtime is missing
a function name of another kind|56s/function:subscriber/thing:subscriber/|line 56, column 26: GroupDefinitions.Lumos.Content[1].FunctionZrn "zrn:zanth:lumo:eu-north-1:150987654321:thing:subscriber:1" is not the name of a function
an artifact name of another kind|57s/artifacts.lumo/artifacts\/resource/|line 57, column 26: GroupDefinitions.Lumos.Content[1].ArtifactZrn
root as the default user|22s/65534/0/|line 22, column 20: GroupDefinitions.Lumos.DefaultConfig.Execution.RunAs.Uid is 0 (root)
a space for the cloud log|190s/"ZANTHSkylog"/"ZANTHSkylog", "Space": 10/|line 187, column 9: GroupDefinitions.Logging.Content[2] gives a Retention or a Space
a logging rule without a level|189d|line 187, column 9: GroupDefinitions.Logging.Content[2] has no Level
CASES
# The shadow sync names each listed thing to the cloud, which holds a name to 128 bytes of its
# own characters; one it could not hold would fail for good, and one of about 26,000 bytes once
# brought the whole core down.
sync="GroupDefinitions.ShadowSync.Content[0].ThingZrn is \"zrn:zanth:ivrel:eu-north-1:150987654321"
long() { head -c "$1" /dev/zero | tr '\0' n; }
while IFS='|' read -r name program want; do
  f="$(variant thing "$program")"
  expect "$name" "$f" 1 "$f, line 93, column 23: $sync$want"
done <<CASES
a thing name of 129 bytes|93s/demo-counter/$(long 129)/|:thing/$(long 129)" (its name has 129 bytes); it takes a thing's ZRN
a thing name of 30,000 bytes|93s/demo-counter/$(long 30000)/|:thing/$(long 114)...(30046 characters)" (its name has 30000 bytes)
a thing name with a dot|93s/demo-counter/demo.counter/|:thing/demo.counter"; it takes a thing's ZRN
no thing name|93s/demo-counter//|:thing/"; it takes a thing's ZRN
a ZRN of another kind|93s/thing/policy/|:policy/demo-counter"; it takes a thing's ZRN
a line feed after the thing name|93s/demo-counter/demo-counter\\\\n/|:thing/demo-counter\\n"; it takes a thing's ZRN
the core thing|93s/demo-counter/demo-core/|:thing/demo-core"; it names one of the core's own cloud things
the core's deployment shadow|93s/demo-counter/demo-core-fda/|:thing/demo-core-fda"; it names one of the core's own cloud things
the core's telemetry configuration shadow|93s/demo-counter/demo-core-fcf/|:thing/demo-core-fcf"; it names one of the core's own cloud things
the core's telemetry topic|93s/demo-counter/demo-core-fts/|:thing/demo-core-fts"; it names one of the core's own cloud things
a core the group names|93s/demo-counter/edge-core-fda/;7s/demo-core/edge-core/|:thing/edge-core-fda"; it names one of the core's own cloud things
CASES
f="$(variant thing "93s/demo-counter/demo-core-fdb/")"
expect "a thing named like the core's but none of its own" "$f" 0 ""
f="$(variant thing "93s/demo-counter/$(long 128)/")"
expect "a thing name of 128 bytes" "$f" 0 ""

# A priority of 0 marks a system function: the daemon could not start a function of the group as
# one, and would then run none at all; a system function's own entry keeps it.
f="$(variant system '59s/1/0/')"
expect "a priority of 0" "$f" 1 "$f, line 59, column 25: $lumo1.Priority is 0 or absent, which marks a system function, and \"zrn:zanth:lumo:eu-north-1:150987654321:function:subscriber:1\" is none of them: the daemon would fail to start it"
f="$(variant nopriority '59d')"
expect "no priority" "$f" 1 "$f, line 58, column 11: $lumo1.Priority is 0 or absent"
f="$(variant systementry '59s/1/0/;56s/"zrn:[^"]*"/"zrn:zanth:lumo:::function:FGShadowService"/')"
expect "a system function's entry with a priority of 0" "$f" 0 ""
f="$(variant nocontainer '64s/32768/1024/;71s/FerngateContainer/NoContainer/')"
expect "little memory for a plain process" "$f" 0 ""

# The line and column of a refusal are those of the value at fault, not of its key, whichever
# check refuses it: <name> <sed program> <the value's text at that place>.
at_value() {  # <file> <output>: the file's text from the line and column the output names
  /usr/bin/python3 -c '
import re, sys
m = re.search(r", line (\d+), column (\d+):", sys.argv[2])
print(open(sys.argv[1]).read().split("\n")[int(m[1]) - 1][int(m[2]) - 1:] if m else "(no line and column)")' "$1" "$2"
}
while IFS='|' read -r name program value; do
  f="$(variant column "$program")"
  out="$("$check" "$f" 2>&1)"
  there="$(at_value "$f" "$out")"
  if [[ "$there" == "$value"* ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL the column of %s names "%s", not the value %s (output: %s)\n' "$name" "$there" "$value" "$out"
  fi
done <<'CASES'
a MemorySize too small|64s/32768/1024/|1024
a MemorySize of the wrong kind|64s/32768/"32768"/|"32768"
a Timeout of 0|65s/5/0/|0
a Timeout of the wrong kind|65s/5/"5"/|"5"
a Priority of 3|59s/1/3/|3
a Priority of 0|59s/1/0/|0
a Pinned of the wrong kind|60s/true/"yes"/|"yes"
a Handler not in demo/functions|61s/"subscriber.sh"/"nothere.sh"/|"nothere.sh"
an EncodingType that does not fit|63s/binary/json/|"json"
CASES

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
