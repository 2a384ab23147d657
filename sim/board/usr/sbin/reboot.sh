#!/bin/sh
exec "$QVL_ROOT/usr/lib/qvl-sim/stub" /usr/sbin/reboot.sh "$@"
