#!/usr/bin/env python3
"""The dashboard in headless Chromium against dashboard_harness.

Chromium runs through chromedriver (WebDriver over HTTP on a loopback port it chooses and names);
this file is the whole client, on Python's standard library. Every wait polls a condition until
it holds or the test's own time-out (--timeout, CTest's, less a margin for the screenshot and the
clean-up) is near. Each test saves a screenshot, and ends by checking that the page logged no
errors of its own, asked no host but the harness and left no service worker.
"""
import argparse
import base64
import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

ARGS = None
DEADLINE = None  # time.monotonic() at which the running test's waits give up
CHROMIUM_FLAGS = [
    '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--window-size=1280,1000',
]
LOGIN, PASSWORD = 'admin', 's3cret'
CLI_TIP = ("Tip: additional credentials can be set via the orvix-vellicor CLI tool.  "
           "See its 'tool' command for information.")


def held_port():
    """A socket bound to a port of every interface that never listens, and its port: no other
    process is given that port while the socket is open (the system chooses it for no one's bind
    to port 0 nor outgoing connection), connections to it are refused, and the harness, which
    binds with SO_REUSEADDR, listens on it meanwhile."""
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(('::', 0))
    return s, s.getsockname()[1]


def wait_for(condition, timeout=None, interval=0.1, what='condition'):
    """Polls `condition` until it gives a true value, which is returned; fails after `timeout`
    seconds, by default at the test's deadline."""
    deadline = DEADLINE if timeout is None else time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = condition()
        except WebDriverError as err:  # an element that is being replaced
            last = err
        if last and not isinstance(last, Exception):
            return last
        time.sleep(interval)
    raise AssertionError(f'timed out waiting for {what} (last: {last!r})')


class Harness:
    """dashboard_harness as a child: commands on its input, events from its output."""

    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.lines = queue.Queue()
        self.events = []
        first = self.proc.stdout.readline().split()
        if len(first) != 3 or first[0] != 'listening':
            raise RuntimeError(f'harness did not start: {first}')
        self.base, self.persist = first[1], first[2]
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip('\n'))

    def _next(self, timeout):
        line = self.lines.get(timeout=timeout)
        if line == 'ok' or line.startswith('error:'):
            return line
        self.events.append(line)
        return None

    def command(self, text):
        self.proc.stdin.write(text + '\n')
        self.proc.stdin.flush()
        while time.monotonic() < DEADLINE:
            reply = self._next(DEADLINE - time.monotonic())
            if reply is not None:
                if reply != 'ok':
                    raise RuntimeError(f'harness: {text}: {reply}')
                return

    def event(self, prefix):
        deadline = DEADLINE
        while True:
            for e in self.events:
                if e.startswith(prefix):
                    return e
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f'no harness event {prefix!r}; saw {self.events}')
            try:
                self._next(min(remaining, 0.5))
            except queue.Empty:
                pass

    def close(self):
        try:
            self.proc.stdin.write('quit\n')
            self.proc.stdin.close()
            self.proc.wait(timeout=15)
        except Exception:
            self.proc.kill()
            self.proc.wait()


class WebDriverError(Exception):
    pass


class DevTools:
    """The browser's side of login prompts, over the page's DevTools socket (a minimal WebSocket
    client): every request is let through, and each Basic challenge is answered with the
    credentials in `login` (a pair), or cancelled when it is None, as a user would answer or
    dismiss the browser's prompt. A headless browser has no prompt of its own, and a request
    that meets a challenge would wait on one for ever."""

    def __init__(self, ws_url):
        u = urllib.parse.urlsplit(ws_url)
        self.sock = socket.create_connection((u.hostname, u.port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f'GET {u.path} HTTP/1.1\r\nHost: {u.netloc}\r\nUpgrade: websocket\r\n'
                           f'Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n'
                           'Sec-WebSocket-Version: 13\r\n\r\n').encode())
        head = b''
        while b'\r\n\r\n' not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError('DevTools closed the connection')
            head += chunk
        head, self.buffer = head.split(b'\r\n\r\n', 1)
        if b' 101 ' not in head.split(b'\r\n')[0]:
            raise RuntimeError(f'DevTools refused the socket: {head[:80]!r}')
        self.sock.settimeout(None)
        self.login = None
        self.challenges = 0
        self.lock = threading.Lock()
        self.next_id = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.send('Fetch.enable', {'handleAuthRequests': True,
                                   'patterns': [{'urlPattern': '*', 'requestStage': 'Request'}]})

    def send(self, method, params):
        with self.lock:
            self.next_id += 1
            payload = json.dumps({'id': self.next_id, 'method': method, 'params': params}).encode()
            mask = os.urandom(4)
            header = bytes([0x81])
            n = len(payload)
            if n < 126:
                header += bytes([0x80 | n])
            elif n < 65536:
                header += bytes([0x80 | 126]) + n.to_bytes(2, 'big')
            else:
                header += bytes([0x80 | 127]) + n.to_bytes(8, 'big')
            masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            self.sock.sendall(header + mask + masked)

    def _exact(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def _message(self):
        data = b''
        while True:
            b1, b2 = self._exact(2)
            n = b2 & 0x7f
            if n == 126:
                n = int.from_bytes(self._exact(2), 'big')
            elif n == 127:
                n = int.from_bytes(self._exact(8), 'big')
            payload = self._exact(n)
            opcode = b1 & 0x0f
            if opcode == 8:
                raise EOFError
            if opcode in (0, 1, 2):
                data += payload
                if b1 & 0x80:
                    return data

    def _read(self):
        try:
            while True:
                message = json.loads(self._message())
                method = message.get('method')
                params = message.get('params', {})
                if method == 'Fetch.requestPaused':
                    self.send('Fetch.continueRequest', {'requestId': params['requestId']})
                elif method == 'Fetch.authRequired':
                    self.challenges += 1
                    if self.login:
                        answer = {'response': 'ProvideCredentials', 'username': self.login[0],
                                  'password': self.login[1]}
                    else:
                        answer = {'response': 'CancelAuth'}
                    self.send('Fetch.continueWithAuth',
                              {'requestId': params['requestId'], 'authChallengeResponse': answer})
        except (EOFError, OSError, ValueError):
            pass

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.reader.join(timeout=10)


class Browser:
    """One chromedriver with one Chromium session, both ended by close()."""

    @staticmethod
    def _start_driver(tries=3):
        """A chromedriver on a port of its own choosing, and that port. Beside many tests that
        bind and hold ports it has at times ended before naming one (its output, kept here, says
        why); it is then started again, a bounded number of times, since only its own output
        tells which port it got."""
        driver = shutil.which('chromedriver') or '/usr/bin/chromedriver'
        said = []
        for _ in range(tries):
            proc = subprocess.Popen([driver, '--port=0'], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
            for line in proc.stdout:
                said.append(line.rstrip('\n'))
                if 'started successfully on port ' in line:
                    return proc, int(line.rsplit(' ', 1)[1].rstrip('.\n'))
            proc.wait()
        raise RuntimeError('chromedriver ended without naming its port: ' + ' | '.join(said[-6:]))

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix='dashboard-chromium.')
        self.downloads = tempfile.mkdtemp(prefix='dashboard-downloads.')
        self.driver = None
        self.port = None
        self.session = None
        self.devtools = None
        self.requests = []      # Network.requestWillBeSent params, in order
        self.console = []       # browser log entries
        try:
            self.driver, self.port = self._start_driver()
            threading.Thread(target=self._drain, daemon=True).start()
            wait_for(self._ready, what='chromedriver')
            caps = {'capabilities': {'alwaysMatch': {
                'browserName': 'chrome',
                'goog:chromeOptions': {
                    'binary': shutil.which('chromium') or '/usr/bin/chromium',
                    'args': CHROMIUM_FLAGS + [f'--user-data-dir={self.profile}'],
                    'perfLoggingPrefs': {'enableNetwork': True, 'enablePage': False},
                },
                'goog:loggingPrefs': {'browser': 'ALL', 'performance': 'ALL'},
            }}}
            created = self._call('POST', '/session', caps)
            self.session = created['sessionId']
            address = created['capabilities']['goog:chromeOptions']['debuggerAddress']
            with urllib.request.urlopen(f'http://{address}/json/list', timeout=10) as reply:
                pages = [t for t in json.loads(reply.read()) if t['type'] == 'page']
            self.devtools = DevTools(pages[0]['webSocketDebuggerUrl'])
            self.cdp('Browser.setDownloadBehavior',
                     {'behavior': 'allow', 'downloadPath': self.downloads})
        except Exception:
            self.close()
            raise

    def _drain(self):
        for _ in self.driver.stdout:
            pass

    def _ready(self):
        try:
            return self._call('GET', '/status').get('ready')
        except (OSError, WebDriverError):
            return False

    def _call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f'http://127.0.0.1:{self.port}{path}', data=data,
                                     method=method,
                                     headers={'Content-Type': 'application/json'})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as reply:
                value = json.loads(reply.read() or b'{}')
        except urllib.error.HTTPError as err:
            raise WebDriverError(err.read().decode(errors='replace')) from None
        if isinstance(value, dict) and 'value' in value:
            value = value['value']
        if isinstance(value, dict) and 'sessionId' in value and 'capabilities' in value:
            return value
        return value

    def _s(self, path):
        return f'/session/{self.session}{path}'

    def cdp(self, cmd, params):
        return self._call('POST', self._s('/goog/cdp/execute'), {'cmd': cmd, 'params': params})

    def get(self, url):
        self._call('POST', self._s('/url'), {'url': url})

    def js(self, script, *args):
        return self._call('POST', self._s('/execute/sync'), {'script': script, 'args': list(args)})

    def find(self, css):
        found = self._call('POST', self._s('/elements'), {'using': 'css selector', 'value': css})
        return [next(iter(e.values())) for e in found]

    def click(self, css):
        # A page that re-renders may replace the element between the look-up and the click.
        def attempt():
            element = (self.find(css) or [None])[0]
            if element is None:
                return False
            self._call('POST', self._s(f'/element/{element}/click'), {})
            return True
        wait_for(attempt, what=f'a click on {css}')

    def type(self, css, text):
        def attempt():
            element = (self.find(css) or [None])[0]
            if element is None:
                return False
            self._call('POST', self._s(f'/element/{element}/clear'), {})
            self._call('POST', self._s(f'/element/{element}/value'), {'text': str(text)})
            return True
        wait_for(attempt, what=f'typing into {css}')

    def text(self, css):
        return self.js('const e = document.querySelector(arguments[0]); return e ? e.textContent : null;', css)

    def screenshot(self, path):
        png = self._call('GET', self._s('/screenshot'))
        with open(path, 'wb') as f:
            f.write(base64.b64decode(png))

    def collect_logs(self):
        for entry in self._call('POST', self._s('/se/log'), {'type': 'performance'}):
            message = json.loads(entry['message'])['message']
            if message.get('method') == 'Network.requestWillBeSent':
                self.requests.append(message['params']['request'])
        self.console.extend(self._call('POST', self._s('/se/log'), {'type': 'browser'}))

    def sent(self, method, path_prefix):
        """The requests so far with `method` whose URL path starts with `path_prefix`."""
        self.collect_logs()
        return [r for r in self.requests
                if r['method'] == method and urllib.parse.urlsplit(r['url']).path.startswith(path_prefix)]

    def close(self):
        if self.devtools:
            self.devtools.close()
            self.devtools = None
        if self.session:
            try:
                self._call('DELETE', self._s(''), timeout=30)
            except Exception:
                pass
            self.session = None
        if self.driver:
            self.driver.terminate()
            try:
                self.driver.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
        shutil.rmtree(self.profile, ignore_errors=True)
        shutil.rmtree(self.downloads, ignore_errors=True)


def table_cells(browser, css):
    return browser.js(
        'return [...document.querySelectorAll(arguments[0] + " tbody tr")]'
        '.map(tr => [...tr.children].map(td => td.textContent));', css)


class DashboardBrowserTest(unittest.TestCase):
    def setUp(self):
        global DEADLINE
        DEADLINE = time.monotonic() + ARGS.timeout - 30
        self.harness = Harness(ARGS.harness)
        self.addCleanup(self.harness.close)
        self.browser = Browser()
        self.addCleanup(self.browser.close)
        self.addCleanup(self._screenshot)
        self.allowed_network_errors = []

    def _screenshot(self):
        os.makedirs(ARGS.screenshots, exist_ok=True)
        name = self.id().rsplit('.', 1)[-1]
        try:
            self.browser.screenshot(os.path.join(ARGS.screenshots, f'{name}.png'))
        except Exception as err:  # the test's own outcome matters more
            print(f'screenshot failed: {err}', file=sys.stderr)

    def page(self, fragment='', base=None):
        self.browser.get(f'{base or self.harness.base}/dashboard/{fragment}')

    def sign_in(self):
        # The user answers the browser's login prompt; without this, the prompt is dismissed.
        self.browser.devtools.login = (LOGIN, PASSWORD)

    def wait_text(self, css, expected=None):
        if expected is None:
            return wait_for(lambda: self.browser.text(css), what=css)
        return wait_for(lambda: (self.browser.text(css) or '').find(expected) >= 0 and self.browser.text(css),
                        what=f'{css} with {expected!r}')

    def finish(self, hosts=None):
        """The checks every page must pass: no errors of its own in the console, no request to a
        host but the harness, no service worker left."""
        hosts = hosts or {urllib.parse.urlsplit(self.harness.base).netloc}
        self.browser.collect_logs()
        for r in self.browser.requests:
            parts = urllib.parse.urlsplit(r['url'])
            # The browser's own pages (its first tab's chrome:// page) and the page's blob: and
            # data: URLs are no network requests.
            if parts.scheme not in ('http', 'https', 'ws', 'wss'):
                continue
            self.assertIn(parts.netloc, hosts, f'foreign request {r["url"]}')
        for entry in self.browser.console:
            if entry['level'] != 'SEVERE':
                continue
            if entry.get('source') == 'network' and any(a in entry['message'] for a in self.allowed_network_errors):
                continue
            self.fail(f'console error: {entry}')
        workers = self.browser._call('POST', self.browser._s('/execute/async'), {
            'script': 'const done = arguments[arguments.length - 1];'
                      'navigator.serviceWorker.getRegistrations().then(r => done(r.length), () => done(-1));',
            'args': []})
        self.assertEqual(workers, 0)

    def saved_settings(self):
        with open(os.path.join(self.harness.persist, 'pellimar-vellicor.cfg')) as f:
            return json.load(f)

    def restart_state(self, base=None):
        token = base64.b64encode(f'{LOGIN}:{PASSWORD}'.encode()).decode()
        req = urllib.request.Request(f'{base or self.harness.base}/restart',
                                     headers={'Authorization': f'Basic {token}'})
        with urllib.request.urlopen(req, timeout=10) as reply:
            return json.loads(reply.read())

    # The landing page.

    def test_LandingShowsTheNoticeWithoutAccounts(self):
        self.page()
        notice = self.wait_text('#auth-notice', 'pellimar-vellicor-dashboard.json')
        self.assertIn('pellimar-vellicor dashboard password', notice)
        self.assertEqual(self.browser.text('h2'), 'Dashboard')
        self.assertEqual(self.browser.js('return document.title'), 'Vellicor')
        self.assertEqual(self.browser.text('header h1'), 'Vellicor')
        self.assertEqual(self.browser.js('return [...document.querySelectorAll("nav a")].map(a => a.textContent)'),
                         ['Metrics', 'Configuration', 'Logs'])
        self.assertEqual(self.browser.js('return location.hash'), '')
        self.assertEqual(len(self.browser.sent('GET', '/api/accounts')), 1)
        self.finish()

    def test_LandingGoesToMetricsWithAnAccount(self):
        self.harness.command('accounts on')
        self.page()
        wait_for(lambda: self.browser.js('return location.hash') == '#/metrics-page', what='metrics page')
        self.wait_text('#metrics-current', 'Vellicor Version')
        self.finish()

    # The metrics page.

    def test_MetricsWaitForTheFirstCollectionThenShowBothTables(self):
        self.harness.command('metrics loading')
        self.page('#/metrics-page')
        loading = self.wait_text('#metrics-loading', 'Loading Vellicor Metrics')
        self.assertIn('May take up to a minute for initial collection...', loading)
        # The page polls while the free disk reads 0.
        wait_for(lambda: len(self.browser.sent('GET', '/metrics')) >= 2, what='a second poll')
        self.assertTrue(self.browser.find('#metrics-loading'))
        self.harness.command('metrics ready')
        self.wait_text('#metrics-current', 'Vellicor Version')
        self.assertTrue(self.browser.text('#collected-at').startswith('Collected at '))
        self.assertEqual(table_cells(self.browser, '#metrics-current'), [
            ['Vellicor Version', '9.8.7'],
            ['Disk Utilization', '60% (25% by vellicor)'],
            ['CPU Utilization', '12.35% (3.1% by vellicor)'],
        ])
        self.assertEqual(table_cells(self.browser, '#metrics-accumulated'), [
            ['Internet Data Downloaded into cache', '1.5 GB'],
            ['Data Served from cache', '2.4 TB'],
            ['Time Spent Downloading Internet Data', '12 hours 3 minutes 1 second'],
            ['Time Spent Serving from cache', '1 hour 40 minutes'],
            ['Time Saved by Vellicor', '1 day 1 hour 1 minute 1 second'],
            ['Files Evicted from cache', '18,234'],
            ['Total Size of Files Evicted', '4.2 GB'],
        ])
        self.assertEqual(self.browser.js('return [...document.querySelectorAll("#metrics-current th")].map(t => t.textContent)'),
                         ['Metric', 'Value'])
        before = len(self.browser.sent('GET', '/metrics'))
        self.harness.command('metrics later')
        self.browser.click('#metrics-refresh')
        wait_for(lambda: (table_cells(self.browser, '#metrics-current') or [[None, None]])[0][1] == '9.8.8',
                 what='the refreshed version')
        self.assertEqual(len(self.browser.sent('GET', '/metrics')), before + 1)
        self.finish()

    # The configuration page.

    def row_value(self, key):
        return self.browser.text(f'tr[data-key="{key}"] td.value')

    def post_bodies(self):
        return [json.loads(r.get('postData', 'null')) for r in self.browser.sent('POST', '/api/config')]

    def wait_posts(self, n):
        return wait_for(lambda: len(self.post_bodies()) >= n and self.post_bodies(), what=f'{n} posts')

    def test_TypingInAnEditorOutlastsAnotherRowsSave(self):
        self.harness.command('accounts on')
        self.sign_in()
        self.page('#/config-page')
        self.wait_text('tr[data-key="HTTPPort"]')
        self.browser.click('tr[data-key="MetricReportInterval"] button.edit')
        self.browser.type('tr[data-key="MetricReportInterval"] input[name=hours]', 2)
        # A row the page's next render replaces, marked to see that render happen.
        self.browser.js('document.querySelector("tr[data-key=LastUsedIP]").dataset.mark = "before"')
        self.browser.click('[data-switch=Debug]')
        self.wait_posts(1)
        wait_for(lambda: not self.browser.find('tr[data-key="LastUsedIP"][data-mark]'),
                 what='the render after the switch saved')
        self.assertEqual(self.browser.js(
            'return document.querySelector("tr[data-key=MetricReportInterval] input[name=hours]").value'), '2')
        self.browser.click('tr[data-key="MetricReportInterval"] button.save')
        self.assertEqual(self.wait_posts(2), [{'Debug': True}, {'MetricReportInterval': '2h10m'}])
        wait_for(lambda: self.row_value('MetricReportInterval') == '2 hours 10 minutes', what='new interval')
        self.finish()

    def test_ConfigurationEditorsPostOnlyTheirKeys(self):
        self.harness.command('accounts on')
        self.sign_in()
        self.page('#/config-page')
        self.wait_text('tr[data-key="HTTPPort"]')
        shown = {
            'HTTPPort': 'Unset value (0)',
            'LastUsedIP': '127.0.0.1',
            'MaintenanceStart': '2:30 AM',
            'MetricsUpdateInterval': '1 minute',
            'MetricReportInterval': '10 minutes',
            'LogUploadEventsBuffer': '100',
            'CacheDiskUsage': 'Cannot use 1.1 GB',
        }
        for key, text in shown.items():
            self.assertEqual(self.row_value(key), text, key)
        self.assertEqual(self.browser.text('tr[data-key="HTTPPort"] td.title'), 'Desired HTTP Port ')
        self.assertTrue(self.browser.js('return document.querySelector("[data-switch=NoAutoUpdates]").checked'))
        self.assertFalse(self.browser.find('#restart-banner'))

        self.browser.click('[data-switch=Debug]')
        self.wait_posts(1)

        self.browser.click('tr[data-key="MetricReportInterval"] button.edit')
        self.browser.type('tr[data-key="MetricReportInterval"] input[name=hours]', 1)
        self.browser.type('tr[data-key="MetricReportInterval"] input[name=minutes]', 30)
        self.browser.type('tr[data-key="MetricReportInterval"] input[name=seconds]', 0)
        self.browser.click('tr[data-key="MetricReportInterval"] button.save')
        self.wait_posts(2)
        wait_for(lambda: self.row_value('MetricReportInterval') == '1 hour 30 minutes', what='new interval')

        self.browser.click('tr[data-key="MaintenanceStart"] button.edit')
        self.browser.type('tr[data-key="MaintenanceStart"] input[name=hour]', 1)
        self.browser.type('tr[data-key="MaintenanceStart"] input[name=minute]', 5)
        self.browser.js('const s = document.querySelector("tr[data-key=MaintenanceStart] select");'
                        's.value = "PM"; s.dispatchEvent(new Event("change"));')
        self.browser.click('tr[data-key="MaintenanceStart"] button.save')
        self.wait_posts(3)
        wait_for(lambda: self.row_value('MaintenanceStart') == '1:05 PM', what='new start time')

        self.browser.click('tr[data-key="CacheDiskUsage"] button.edit')
        self.browser.click('input[name=disk-mode][value=basic]')
        self.browser.js('const r = document.querySelector("[data-slider=max-usage] input[type=range]");'
                        'r.value = "75"; r.dispatchEvent(new Event("input"));')
        self.browser.click('tr[data-key="CacheDiskUsage"] button.save')
        self.wait_posts(4)
        wait_for(lambda: self.row_value('CacheDiskUsage') == 'Can use 75%', what='new disk summary')

        # Text that is no number is refused in the page.
        self.browser.click('tr[data-key="LogUploadEventsBuffer"] button.edit')
        self.browser.type('tr[data-key="LogUploadEventsBuffer"] input', 'many')
        self.browser.click('tr[data-key="LogUploadEventsBuffer"] button.save')
        self.wait_text('tr[data-key="LogUploadEventsBuffer"] .field-error', 'A number is required')
        self.browser.click('tr[data-key="LogUploadEventsBuffer"] button.cancel')

        self.browser.click('[data-switch=NoAutoUpdates]')
        bodies = self.wait_posts(5)
        self.assertEqual(bodies, [
            {'Debug': True},
            {'MetricReportInterval': '1h30m'},
            {'MaintenanceStart': '13:05'},
            {'CacheMaxUsedPercent': 75, 'CacheMinFreePercent': -1, 'CacheMaxUsedBytes': -1,
             'CacheMinFreeBytes': -1},
            {'NoAutoUpdates': True},
        ])
        wait_for(lambda: not self.browser.js('return document.querySelector("[data-switch=NoAutoUpdates]").checked'),
                 what='auto update off')

        # The click turns the switch at once; the file changes once the agent has answered.
        saved = wait_for(lambda: self.saved_settings()['NoAutoUpdates'] and self.saved_settings(),
                         what='the last save')
        self.assertEqual((saved['Debug'], saved['MetricReportInterval'], saved['MaintenanceStart'],
                          saved['CacheMaxUsedPercent'], saved['CacheMinFreeBytes'], saved['NoAutoUpdates']),
                         (True, '1h30m0s', '13:05', 75, -1, True))

        banner = self.wait_text('#restart-banner', 'An Agent restart is required for changes to take effect.')
        reasons = self.restart_state()['restartReasons']
        self.assertTrue(reasons)
        self.assertEqual(self.browser.js('return [...document.querySelectorAll("#restart-banner .reason")]'
                                         '.map(r => r.textContent)'), reasons)
        self.assertEqual(self.browser.text('#restart-button'), ' Restart Agent')
        self.assertTrue(banner)
        self.finish()

    def test_ConfigurationWithoutCredentialsShowsTheTip(self):
        self.harness.command('accounts on')
        self.allowed_network_errors = ['status of 401']
        self.page('#/config-page')
        self.wait_text('#config-error', 'Failed Loading Configuations')
        self.assertEqual(self.browser.js('return document.querySelectorAll("#config-error p")[1].textContent'), CLI_TIP)
        self.assertEqual(self.browser.text('#config-retry'), 'Retry')
        self.assertEqual(len(self.browser.sent('GET', '/api/config')), 1)
        self.browser.click('#config-retry')
        wait_for(lambda: len(self.browser.sent('GET', '/api/config')) == 2, what='the retry')
        self.wait_text('#config-error', 'Failed Loading Configuations')
        self.finish()

    def test_RestartOnAChangedPortReopensThePageThere(self):
        self.harness.command('accounts on')
        self.sign_in()
        self.allowed_network_errors = ['ERR_CONNECTION_REFUSED', 'status of 409', 'status of 400']
        # The new port, held by this test until the harness serves on it.
        holder, port = held_port()
        self.addCleanup(holder.close)
        self.page('#/config-page')
        # A port that another process holds (chromedriver's) is refused by the agent.
        busy = self.browser.port
        self.browser.click('tr[data-key="HTTPPort"] button.edit')
        self.browser.type('tr[data-key="HTTPPort"] input', busy)
        self.browser.click('tr[data-key="HTTPPort"] button.save')
        self.wait_text('tr[data-key="HTTPPort"] #save-error', 'Give it another shot.')
        self.assertEqual(self.browser.js('return [...document.querySelectorAll("#save-error p")].map(p => p.textContent)'),
                         [f'Failed saving {busy}. Give it another shot.', f'port {busy} is used by another process'])
        self.assertEqual(self.saved_settings()['HTTPPort'], 0)
        # A port no agent can listen on: the agent's refusal shows beside the field.
        self.browser.type('tr[data-key="HTTPPort"] input', 70000)
        self.browser.click('tr[data-key="HTTPPort"] button.save')
        self.wait_text('tr[data-key="HTTPPort"] #save-error', '70000')
        self.assertEqual(self.browser.js('return [...document.querySelectorAll("#save-error p")].map(p => p.textContent)'),
                         ['Failed saving 70000. Give it another shot.', '"70000" is not a port number (0 to 65535)'])
        self.assertEqual(self.saved_settings()['HTTPPort'], 0)
        self.browser.type('tr[data-key="HTTPPort"] input', port)
        self.browser.click('tr[data-key="HTTPPort"] button.save')
        self.assertEqual(self.wait_posts(3), [{'HTTPPort': busy}, {'HTTPPort': 70000}, {'HTTPPort': port}])
        wait_for(lambda: not self.browser.find('#save-error'), what='the error gone after a good save')
        self.wait_text('#restart-banner', 'An Agent restart is required')
        self.assertIn('HTTPPort', self.browser.text('#restart-banner .reasons'))

        self.browser.click('#restart-button')
        self.assertEqual(self.wait_text('#restart-dialog h3'), 'Restarting the Vellicor Agent')
        self.assertEqual(self.browser.text('#restart-message'), 'Please wait.  Will take 30 - 60 secs approximately.')
        self.harness.event('restart requested')
        self.assertEqual(len(self.browser.sent('POST', '/restart')), 1)
        self.wait_text('#restart-message', 'Restart completed.')
        self.harness.event('restarted')
        probes = [r for r in self.browser.sent('GET', '/api/agent-health')
                  if urllib.parse.urlsplit(r['url']).port == port]
        self.assertTrue(probes)
        self.browser.click('#restart-close')
        wait_for(lambda: self.browser.js('return location.port') == str(port), what='the page on the new port')
        self.assertEqual(self.browser.js('return location.pathname + location.hash'), '/dashboard/#/config-page')
        new_base = f'http://127.0.0.1:{port}'
        self.wait_text('tr[data-key="HTTPPort"] td.value', str(port))
        self.finish(hosts={urllib.parse.urlsplit(self.harness.base).netloc, f'127.0.0.1:{port}'})

    def test_RestartGivesUpWhenTheAgentDoesNotComeBackOnItsPort(self):
        self.harness.command('accounts on')
        self.harness.command('restarts down')
        self.sign_in()
        self.allowed_network_errors = ['ERR_CONNECTION_REFUSED']
        # A port held by this test and never served: every probe of it is refused.
        holder, port = held_port()
        self.addCleanup(holder.close)
        self.page('#/config-page')
        self.browser.click('tr[data-key="HTTPPort"] button.edit')
        self.browser.type('tr[data-key="HTTPPort"] input', port)
        self.browser.click('tr[data-key="HTTPPort"] button.save')
        self.wait_text('#restart-banner', 'An Agent restart is required')
        # The page's clock runs fast: each probe follows the last at once, not a second later.
        self.browser.js('const later = window.setTimeout.bind(window);'
                        'window.setTimeout = (fn) => later(fn, 0);')
        self.browser.click('#restart-button')
        self.harness.event('restart requested')
        message = self.wait_text('#restart-message', 'No answer from the agent')
        self.assertEqual(message, f'No answer from the agent on port {port} after 180 tries, one a second. '
                                  'It may have come back on another port, or not at all: see its log on its machine.')
        probes = [r for r in self.browser.sent('GET', '/api/agent-health')
                  if urllib.parse.urlsplit(r['url']).port == port]
        self.assertEqual(len(probes), 180)
        # Closing stays on the page's own port and loads the settings again.
        base_port = str(urllib.parse.urlsplit(self.harness.base).port)
        loads = len(self.browser.sent('GET', '/api/config'))
        self.browser.click('#restart-close')
        wait_for(lambda: len(self.browser.sent('GET', '/api/config')) > loads, what='the settings loaded again')
        self.assertEqual(self.browser.js('return location.port'), base_port)
        self.assertFalse(self.browser.find('#restart-dialog'))
        self.finish(hosts={urllib.parse.urlsplit(self.harness.base).netloc, f'127.0.0.1:{port}'})

    # The logs page.

    def test_LogsShowTheFirst2000EntriesAndDownloadTheReplyAsItCame(self):
        self.harness.command('accounts on')
        self.sign_in()
        self.page('#/logs-page')
        wait_for(lambda: self.browser.js('return document.querySelectorAll(".log-entry").length') == 2000,
                 what='2000 entries')
        entries = self.browser.js('const e = document.querySelectorAll(".log-entry");'
                                  'return [e[0].textContent, e[e.length - 1].textContent];')
        record = lambda n: {'level': 'info', 'ts': '2026-12-15T10:00:00.000+00:00', 'msg': f'record {n}',
                            'component': 'harness', 'n': n}
        self.assertEqual(entries, [json.dumps(record(0), indent=2), json.dumps(record(1999), indent=2)])
        self.browser.click('#logs-download')
        target = os.path.join(self.browser.downloads, 'logs.txt')
        wait_for(lambda: os.path.exists(target) and not any(
            n.endswith('.crdownload') for n in os.listdir(self.browser.downloads)), what='the download')
        with open(target, 'rb') as f, open(os.path.join(self.harness.persist, 'log', 'pellimar-vellicor.log'), 'rb') as g:
            self.assertEqual(f.read(), g.read())
        self.finish()

    def test_LongLogValuesWrapInsideTheirRecordAndTheMenuKeepsItsWidth(self):
        # A value of 2,000 characters without a blank (a token, a long URL) among short ones.
        record = {'level': 'error', 'ts': '2026-12-15T10:00:00.000+00:00', 'msg': 'request failed',
                  'url': 'https://storage.invalid/' + 'a1b2c3d4' * 247, 'n': 1}
        self.assertEqual(len(record['url']), 2000)
        with open(os.path.join(self.harness.persist, 'log', 'pellimar-vellicor.log'), 'w') as f:
            f.write(json.dumps(record) + '\n')
        self.harness.command('accounts on')
        self.sign_in()
        self.page('#/logs-page')
        wait_for(lambda: self.browser.js('return document.querySelectorAll(".log-entry").length') == 1,
                 what='the one entry')
        got = self.browser.js(
            'const e = document.querySelector(".log-entry");'
            'const d = document.documentElement;'
            'return {page: d.scrollWidth, view: d.clientWidth,'
            ' menu: document.querySelector("nav.menu").getBoundingClientRect().width,'
            ' entryScroll: e.scrollWidth, entryClient: e.clientWidth,'
            ' entryRight: e.getBoundingClientRect().right, text: e.textContent};')
        self.assertEqual(got['menu'], 180)
        self.assertLessEqual(got['page'], got['view'], 'the page scrolls sideways')
        self.assertLessEqual(got['entryScroll'], got['entryClient'], 'the record scrolls sideways')
        self.assertLessEqual(got['entryRight'], got['view'])
        # Wrapping changes how the record shows, not its text.
        self.assertEqual(got['text'], json.dumps(record, indent=2))
        self.finish()

    # Development mode.

    def test_DevelopmentModeReadsTheSampleFiles(self):
        js_dir = os.path.join(self.harness.persist, 'dashboard', 'static', 'js')
        os.makedirs(js_dir)
        with open(os.path.join(js_dir, 'settings.js'), 'w') as f:
            f.write('export const DEVELOPMENT_MODE = true;\n')
        self.page('#/config-page')
        self.wait_text('tr[data-key="AgentID"] td.value', 'sample-agent-0001')
        # A save that the agent refuses counts as one that needs a restart.
        self.allowed_network_errors = ['status of 401']
        self.browser.click('[data-switch=Debug]')
        self.wait_text('#restart-banner', 'An Agent restart is required')
        self.browser.get(f'{self.harness.base}/dashboard/#/metrics-page')
        wait_for(lambda: (table_cells(self.browser, '#metrics-current') or [[None, None]])[0][1] == '1.4.2',
                 what='the sample version')
        self.assertFalse(self.browser.sent('GET', '/api/config'))
        self.assertFalse(self.browser.sent('GET', '/metrics'))
        self.finish()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument('--harness', required=True)
    parser.add_argument('--screenshots', required=True)
    parser.add_argument('--timeout', type=float, default=300,
                        help="the test's time-out in seconds, as CTest gives it")
    ARGS, rest = parser.parse_known_args()
    for tool in ('chromium', 'chromedriver'):
        if not shutil.which(tool):
            print(f'{tool} is missing: scripts/install-deps installs it', file=sys.stderr)
            return 1
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
