#!/bin/sh
# Bytes 8 to 10 of the ELF identification are padding that loaders ignore; "AI" and 2 there mark the file as
# a type-2 package, which the update staging requires.
set -eu
printf 'AI\002' | dd of="$1" bs=1 seek=8 count=3 conv=notrunc status=none
