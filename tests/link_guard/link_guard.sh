#!/usr/bin/env bash
# Usage: link_guard.sh LIBRARY.a...
# Fails when a library imports reboot, settimeofday, mount, umount, umount2, system,
# popen or a call of the exec/posix_spawn family; lists every library checked.
set -uo pipefail
forbidden='^(reboot|settimeofday|mount|umount2?|system|popen|f?exec(ve|veat|v|vp|vpe|l|lp|le)|posix_spawnp?)$'
if [[ $# -eq 0 ]]; then
  echo "link guard: no product library built yet, nothing to check"
  exit 0
fi
status=0
for lib in "$@"; do
  if ! symbols=$(nm -u -P "$lib"); then
    echo "link guard: cannot read $lib"
    status=1
    continue
  fi
  bad=$(awk '{print $1}' <<<"$symbols" | grep -E "$forbidden" | sort -u | tr '\n' ' ' | sed 's/ $//')
  if [[ -n $bad ]]; then
    echo "checked $(basename "$lib"): imports: $bad"
    status=1
  else
    echo "checked $(basename "$lib"): clean"
  fi
done
exit $status
