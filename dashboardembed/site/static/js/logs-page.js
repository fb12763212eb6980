// The logs page: the first 2000 log entries that parse as JSON, and the log as it came for
// download.
import { logs } from './api.js';
import { h, replace } from './dom.js';

const SHOWN_ENTRIES = 2000;

export function logsPage(root) {
  let active = true;
  let downloaded = null;
  const body = h('div', { id: 'logs-body' });
  const download = h('button', {
    id: 'logs-download',
    disabled: true,
    onClick: () => {
      if (!downloaded) return;
      const url = URL.createObjectURL(new Blob([downloaded], { type: 'text/plain' }));
      const a = h('a', { href: url, download: 'logs.txt' });
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60000);
    },
  }, 'Download');
  replace(root, h('div', { className: 'page-head' }, h('h2', {}, 'Logs'), download), body);

  function load() {
    replace(body, h('p', { className: 'status' }, 'Loading Log File'));
    logs().then(({ bytes, text }) => {
      if (!active) return;
      downloaded = bytes;
      download.disabled = false;
      const entries = [];
      for (const line of text.split('\n')) {
        if (entries.length >= SHOWN_ENTRIES) break;
        if (line.trim() === '') continue;
        try {
          entries.push(JSON.parse(line));
        } catch (_) {
          // A line that is no JSON record is left out.
        }
      }
      replace(body, h('div', { className: 'log-entries' },
        entries.map((e) => h('pre', { className: 'log-entry' }, JSON.stringify(e, null, 2)))));
    }, (err) => {
      if (!active) return;
      replace(body,
        h('div', { className: 'error', role: 'alert' },
          h('p', {}, 'Failed Loading Log File'),
          h('p', {}, 'Server message: ', err.message)),
        h('button', { id: 'logs-retry', onClick: load }, 'Retry'));
    });
  }
  load();
  return () => { active = false; };
}
