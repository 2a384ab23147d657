#!/usr/bin/env python3
"""Checks that no include crosses a forbidden arrow between folders.

Usage: layer-check.py [--root DIR] [--rules FILE]
Prints one line per offending include ("file:line: includes X (folder A may not include B)")
and exits 1 when there is any; exits 0 on a clean tree, 2 on a bad rules file.
"""
import argparse
import fnmatch
import os
import re
import sys

# The include roots of the build: an include names its folder from one of them.
INCLUDE_ROOTS = ['', 'platform', 'server']
SOURCE_ENDINGS = ('.h', '.hpp', '.c', '.cc', '.cpp')
SKIPPED_FOLDERS = {'.git', 'build', 'node_modules'}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_rules(path):
    rules = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.split('#', 1)[0].split()
            if not line:
                continue
            glob, targets = line[0], line[1:]
            if not targets or any(t[0] not in '!+' or len(t) < 2 for t in targets):
                raise ValueError('%s:%d: a rule is a file glob and targets "!folder/" or "+folder/"'
                                 % (path, number))
            for target in targets:
                rules.append((glob, target[0] == '!', target[1:], number))
    return rules


def resolve(root, including, name):
    """The included file relative to the top of the tree, or None when it is not the project's."""
    for base in INCLUDE_ROOTS:
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    # A bare name next to the including file is still an arrow into its own folder.
    candidate = os.path.normpath(os.path.join(os.path.dirname(including), name))
    if os.path.isfile(os.path.join(root, candidate)):
        return candidate
    return None


def verdict(rules, including, included):
    """The deciding rule (forbidden, line) or None when no rule speaks of this arrow."""
    decision = None
    for glob, forbidden, target, number in rules:
        if fnmatch.fnmatch(including, glob) and included.startswith(target):
            decision = (forbidden, target, glob, number)
    return decision


def sources(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_FOLDERS and not d.startswith('build'))
        rel = os.path.relpath(folder, root)
        if rel == 'sim/board' or rel.startswith('sim/board/'):
            continue
        for name in sorted(files):
            if name.endswith(SOURCE_ENDINGS):
                yield os.path.normpath(os.path.join(rel, name))


def check(root, rules):
    offences = []
    for path in sources(root):
        with open(os.path.join(root, path), errors='replace') as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                included = resolve(root, path, m.group(1))
                if included is None:
                    continue
                decision = verdict(rules, path, included)
                if decision and decision[0]:
                    offences.append('%s:%d: includes "%s" (rules line %d: %s may not include %s)'
                                    % (path, number, m.group(1), decision[3], decision[2], decision[1]))
    return offences


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--root', default=os.path.normpath(os.path.join(here, '..', '..')))
    parser.add_argument('--rules', default=os.path.join(here, 'rules'))
    args = parser.parse_args()
    try:
        rules = read_rules(args.rules)
    except (OSError, ValueError) as e:
        print('layer-check: %s' % e, file=sys.stderr)
        return 2
    offences = check(args.root, rules)
    for line in offences:
        print(line)
    if offences:
        print('layer-check: %d forbidden include%s' % (len(offences), '' if len(offences) == 1 else 's'),
              file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
