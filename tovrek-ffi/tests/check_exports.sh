#!/usr/bin/env bash
# libtovrek.so must export the tovrek_ functions and nothing else.
set -eu
lib=$1
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$')
[ -n "$exported" ] || { echo "no symbols exported"; exit 1; }
bad=$(echo "$exported" | grep -v '^tovrek_' || true)
if [ -n "$bad" ]; then echo "symbols outside tovrek_:"; echo "$bad" | head -20; exit 1; fi
echo "$(echo "$exported" | wc -l) symbols, all tovrek_"
