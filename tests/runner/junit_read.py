#!/usr/bin/python3
"""Reads a JUnit report as CI dashboards' tools do, and says what they see.

    junit_read.py REPORT

Prints one JSON object: the problems found against what the stricter of the
common schemas (Ant's JUnit.xsd) requires, and what junitparser (the Debian
package python3-junitparser) reads: each case's name and result, each
failure's message and text. The runner's tests judge it.
"""
import json
import re
import sys
import xml.etree.ElementTree as ElementTree

import junitparser

path = sys.argv[1]
problems = []
with open(path, 'rb') as report:
    data = report.read()
if any(byte >= 0x80 for byte in data):
    problems.append('a byte beyond ASCII')

root = ElementTree.fromstring(data)
suites = [root] if root.tag == 'testsuite' else list(root)
if root.tag == 'testsuites' and root.attrib:
    problems.append('testsuites has attributes: %s' % sorted(root.attrib))
for suite in suites:
    if suite.tag != 'testsuite':
        problems.append('%s inside testsuites' % suite.tag)
        continue
    required = {'name', 'timestamp', 'hostname', 'tests', 'failures', 'errors', 'time'}
    # Inside testsuites, Ant's schema adds package and id, both required.
    if root.tag == 'testsuites':
        required |= {'package', 'id'}
    missing = required - set(suite.attrib)
    if missing:
        problems.append('testsuite lacks %s' % sorted(missing))
    extra = set(suite.attrib) - required
    if extra:
        problems.append('testsuite has other attributes: %s' % sorted(extra))
    if not re.fullmatch(r'[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}', suite.get('timestamp', '')):
        problems.append('timestamp %r' % suite.get('timestamp'))
    if not suite.get('hostname'):
        problems.append('empty hostname')
    if not re.fullmatch(r'[0-9]+(\.[0-9]+)?', suite.get('time', '')):
        problems.append('suite time %r' % suite.get('time'))
    children = [child.tag for child in suite]
    if children[:1] != ['properties']:
        problems.append('properties does not come first: %s' % children[:3])
    if children[-2:] != ['system-out', 'system-err']:
        problems.append('system-out and system-err do not close the suite: %s' % children[-3:])
    if any(tag not in ('properties', 'testcase', 'system-out', 'system-err') for tag in children):
        problems.append('other elements in testsuite: %s' % children)
    for case in suite.findall('testcase'):
        if set(case.attrib) != {'name', 'classname', 'time'}:
            problems.append('testcase attributes %s' % sorted(case.attrib))
        if not re.fullmatch(r'[0-9]+(\.[0-9]+)?', case.get('time', '')):
            problems.append('case time %r' % case.get('time'))
        for child in case:
            if child.tag not in ('failure', 'error'):
                problems.append('%s inside testcase' % child.tag)
            elif 'type' not in child.attrib:
                problems.append('%s without type' % child.tag)
    counted = len(suite.findall('testcase'))
    failed = len(suite.findall('testcase/failure'))
    if suite.get('tests') != str(counted) or suite.get('failures') != str(failed):
        problems.append('counts tests=%s failures=%s for %d cases, %d failed'
                        % (suite.get('tests'), suite.get('failures'), counted, failed))

cases = []
for suite in junitparser.JUnitXml.fromfile(path):
    for case in suite:
        result = case.result[0] if case.result else None
        cases.append({
            'name': case.name,
            'result': type(result).__name__ if result is not None else 'passed',
            'message': result.message if result is not None else None,
            'text': result.text if result is not None else None,
        })
json.dump({'problems': problems, 'cases': cases}, sys.stdout)
