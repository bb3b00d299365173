#!/bin/sh
# The shipped Prometheus and Alertmanager files, checked by the tools
# themselves: the rules' unit tests (promtool test rules), the rules
# (promtool check rules), the example Prometheus configuration with its
# rule file taken from the repository (promtool check config), and the
# example Alertmanager configuration (amtool check-config).
#
#   check_prometheus.sh DEPLOY_FOLDER
#
# Exits 77 (ctest's skip) when Debian's prometheus or
# prometheus-alertmanager is not installed (make deps-test installs them).
set -eu
folder=$1
for tool in promtool amtool; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: needs $tool (Debian packages prometheus and prometheus-alertmanager, make deps-test)"
        exit 77
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cd "$folder"
promtool check rules farview.rules.yml
promtool test rules farview.rules.test.yml
amtool check-config alertmanager.yml
# The example loads the rules where the package installs them.
sed "s|/usr/share/farview/prometheus/farview.rules.yml|$folder/farview.rules.yml|" prometheus.yml >"$work/prometheus.yml"
promtool check config "$work/prometheus.yml"
