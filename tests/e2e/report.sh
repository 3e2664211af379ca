# shellcheck shell=bash
# What the end-to-end shell scripts print, shared by them (report.py is the Python one's).
# Source it with the script's prefix, which goes before each of its lines so that a log of
# several scripts says whose each line is:
#   source "$here/report.sh" ardour_gui_test

report_prefix="${1:?usage: source report.sh <prefix>}"

# say TEXT...: a note of the script's.
say() { echo "$report_prefix: $*"; }

# fail TEXT...: a fault that ends the run, on stderr.
fail() { echo "$report_prefix: $*" >&2; exit 1; }
