#!/usr/bin/env bash
# One pass of renames over the C++ sources of src tests tools bench fuzz, so
# that every name follows the case rules of docs/style.md (classes in
# PascalCase, methods in camelCase, src/base types named as base::):
#
#   tools/rename_pass.sh          rename in place (run from the checkout)
#   tools/rename_pass.sh --list   print the table and touch nothing
#
# It works on identifiers only: string and character literals (wire names,
# log and error texts, include paths) and comments are left as they are.
# A class name is renamed wherever it is an identifier; a method name only
# where it is one being called, declared or defined (followed by "(") or
# named through "::", "." or "->", so that a local variable or an enum value
# that happens to share it stays. Method names that an interface fixes (the
# RPC methods a service exposes, by their wire names) are not in the table.
# Files are renamed with git mv where their name is a class name.
# Run it once; a second run finds nothing to do.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# Classes and structs: old new.
CLASSES='
manager NotificationManager
clientpool ClientPool
discoverypool DiscoveryPool
client_event ClientEvents
rpc_client PoolEntry
'

# Methods: old new.
METHODS='
RegisterService registerService
ServeNetwork serveNetwork
AddPlugin addPlugin
CallStarting callStarting
ConnectionAccepted connectionAccepted
ServiceRegistered serviceRegistered
ServiceUnregistered serviceUnregistered
ClientConnectionClose clientConnectionClose
ListServers listServers
WatchServers watchServers
StopWatching stopWatching
GetClient getClient
RemoveClient removeClient
Lookup lookup
Close close
Command command
Pipeline pipeline
Get get
Stop stop
PushAll pushAll
GetInstance instance
'

# Private members, in the files that hold their class only: file old new.
MEMBERS='
src/servers/micros/common/clientpool.h lock lock_
src/servers/micros/common/clientpool.h clients clients_
src/servers/micros/common/clientpool.cpp lock lock_
src/servers/micros/common/clientpool.cpp clients clients_
'

# Qualified names of the src/base types that the transport's code still
# spells with rpc::.
QUALIFIED='
rpc::Error base::Error
rpc::console:: base::console::
rpc::url:: base::url::
rpc::equalsIgnoringCase base::equalsIgnoringCase
rpc::asciiLower base::asciiLower
rpc::RecordInfo base::RecordInfo
rpc::FieldInfo base::FieldInfo
rpc::FieldKind base::FieldKind
rpc::RecordRef base::RecordRef
rpc::recordInfo base::recordInfo
rpc::IntList base::IntList
'

# Files named after a lower-case class: old new (paths under src/).
FILES='
src/servers/micros/common/clientpool.h src/servers/micros/common/client_pool.h
src/servers/micros/common/clientpool.cpp src/servers/micros/common/client_pool.cpp
src/servers/micros/common/discoverypool.h src/servers/micros/common/discovery_pool.h
src/servers/micros/common/discoverypool.cpp src/servers/micros/common/discovery_pool.cpp
src/servers/micros/common/clientevent.h src/servers/micros/common/client_events.h
src/servers/micros/common/clientevent.cpp src/servers/micros/common/client_events.cpp
'

if [ "${1:-}" = --list ]; then
  printf 'classes:%s\nmethods:%s\nmembers:%s\nqualified:%s\nfiles:%s' "$CLASSES" "$METHODS" \
    "$MEMBERS" "$QUALIFIED" "$FILES"
  exit 0
fi

# The renames, in perl: literals and comments are copied as they are; an
# identifier is looked up in the tables.
export CLASSES METHODS MEMBERS QUALIFIED
find src tests tools bench fuzz \( -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 perl -0777 -i -pe '
    BEGIN {
      sub table { my %t; for (split /\n/, $_[0]) { my ($a, $b) = split " "; $t{$a} = $b if $a } \%t }
      $classes = table($ENV{CLASSES}); $methods = table($ENV{METHODS});
      $qualified = table($ENV{QUALIFIED});
      for (split /\n/, $ENV{MEMBERS}) { my ($f, $a, $b) = split " "; $members{$f}{$a} = $b if $f }
      $qre = join "|", map { quotemeta } sort { length($b) <=> length($a) } keys %$qualified;
    }
    s{
      ( "(?:[^"\\\n]|\\.)*" | \x27(?:[^\x27\\\n]|\\.)*\x27   # literals
      | R"\((?s:.*?)\)"                                       # raw literals
      | //[^\n]* | /\*(?s:.*?)\*/ )                           # comments
      | (?<![\w:])($qre)(?!\w)                                # rpc:: names of base types
      | (?:(?<=::)|(?<=\.)|(?<=->))(\w+)                      # a name after :: . ->
      | (?<!\w)(\w+)(?=\s*\()                                 # a name called or declared
      | (?<!\w)(\w+)                                          # any other identifier
    }{
      defined $1 ? $1
      : defined $2 ? $qualified->{$2}
      : defined $3 ? ($classes->{$3} // $methods->{$3} // $3)
      : defined $4 ? ($classes->{$4} // $methods->{$4} // $4)
      : ($classes->{$5} // $members{$ARGV}{$5} // $5)
    }gex;
  '

# Files named after a renamed class, and the includes that name them.
while read -r from to; do
  [ -n "$from" ] && [ -f "$from" ] || continue
  git mv "$from" "$to"
  old="${from#src/}" new="${to#src/}"
  find src tests tools bench fuzz \( -name '*.cpp' -o -name '*.h' \) -print0 |
    xargs -0 sed -i "s|#include \"$old\"|#include \"$new\"|"
  for list in $(grep -rlF "$(basename "$from")" --include=CMakeLists.txt src tests tools bench fuzz); do
    sed -i "s|\b$(basename "$from")\b|$(basename "$to")|" "$list"
  done
done <<<"$FILES"

echo "renamed; now: ./dev format && ./dev build release && ./dev test"
