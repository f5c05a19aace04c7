#!/usr/bin/env bash
# The program's sources follow .clang-format: clang-format --dry-run says nothing about any of
# them. Another major version of clang-format lays some lines out otherwise, so only the one the
# house formats with (Debian 12's, 14) is asked; any other, or none, skips (status 77).
set -u
root=${1:?usage: format_test.sh SOURCE_DIR}
tool=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$tool" ]; then
  echo "SKIPPED: clang-format is missing (Debian clang-format)"
  exit 77
fi
version=$("$tool" --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')
if [ "$version" != 14 ]; then
  echo "SKIPPED: $tool is version $version; the sources are laid out by version 14"
  exit 77
fi
cd "$root" || exit 1
said=$(git ls-files 'src/*.cpp' 'src/*.h' 2>/dev/null | xargs "$tool" --dry-run 2>&1)
if [ -n "$said" ]; then
  printf '%s\n' "$said" | head -40
  echo "Lay them out with: clang-format -i \$(git ls-files 'src/*.cpp' 'src/*.h')"
  exit 1
fi
