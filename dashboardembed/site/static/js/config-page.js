// The configuration page: the saved settings by section, each editor saving only its own keys,
// and the restart banner while saved changes wait for a restart.
import { loadConfig, restartState, saveConfig } from './api.js';
import { h, replace } from './dom.js';
import { diskEditor, diskSummary, durationEditor, numberEditor, textEditor, timeEditor } from './editors.js';
import { clock12, parseDuration, readableDuration } from './format.js';
import { restartAgent } from './restart.js';

const CLI_TIP = "Tip: additional credentials can be set via the orvix-vellicor CLI tool.  See its 'tool' command for information.";

function port(v) {
  return Number(v) === 0 ? 'Unset value (0)' : String(v);
}

function duration(v) {
  const seconds = parseDuration(v);
  return Number.isNaN(seconds) ? String(v ?? '') : readableDuration(seconds);
}

// Row kinds: text and number show the value; port, duration and clock show it in their forms;
// switch saves at once; an `edit` function makes the row editable.
function sections(cfg) {
  const text = (v) => String(v ?? '');
  return [
    ['Metadata', [
      { title: 'Current IP Address', key: 'LastUsedIP', show: text },
      { title: 'Desired HTTP Port ', key: 'HTTPPort', show: port,
        edit: cfg.TandrelEnabled ? undefined : numberEditor },
      { title: 'Current HTTP Port', key: 'LastUsedHTTPPort', show: text },
      { title: 'Desired Kelp Import Pipeline V2 Port', key: 'ProtobufPort', show: port },
      { title: 'Current Kelp Import Pipeline V2 Port', key: 'LastUsedProtobufPort', show: text },
      { title: 'Install Directory', key: 'InstallDir', show: text },
    ]],
    ['Logs', [
      { title: 'Verbose (Debug Mode)', key: 'Debug', toggle: true },
    ]],
    ['Quillshare', [
      { title: 'ID', key: 'AgentID', show: text },
      { title: 'Name', key: 'AgentName', show: text },
      { title: 'Host Name', key: 'AgentHostName', show: text },
      { title: 'Organization ID', key: 'OrgID', show: text },
      { title: 'Enable cache', key: 'TandrelEnabled', toggle: true },
      { title: 'Collect Metrics Every', key: 'MetricsUpdateInterval', show: duration },
      { title: 'Upload Metrics Every', key: 'MetricReportInterval', show: duration, edit: durationEditor },
      { title: 'Log Lines Uploaded', key: 'LogUploadEventsBuffer', show: text, edit: numberEditor },
    ]],
    ['Kelp Import Pipeline Version 2', [
      { title: 'Enable cache', key: 'KELPV2Enabled', toggle: true },
    ]],
    ['Maintenance', [
      { title: 'Start Time', key: 'MaintenanceStart', show: clock12, edit: timeEditor },
      // The setting says what is switched off; the switch shows what is on.
      { title: 'Auto Update', key: 'NoAutoUpdates', toggle: true, inverted: true },
    ]],
    ['Data Policy', [
      { title: 'Cache Directory', key: 'CacheDir', show: text, edit: textEditor },
      { title: 'Disk Space Usage', key: 'CacheDiskUsage', disk: true },
    ]],
  ];
}

export function configPage(root) {
  let active = true;
  let cfg = null;
  let restartRequired = false;
  let restartReasons = [];
  let editing = null;
  let saveProblem = null;
  // The open editor's value cell, kept from one render to the next: another row's save that
  // re-renders the page while the user types keeps what was typed.
  let openEditor = null;

  replace(root, h('h2', {}, 'Configuration'));
  const body = h('div', { id: 'config-body' });
  root.appendChild(body);

  function load() {
    editing = null;
    saveProblem = null;
    replace(body, h('p', { className: 'status' }, 'Loading Configuation information'));
    loadConfig().then(async (loaded) => {
      let state = {};
      try {
        state = await restartState();
      } catch (_) {
        state = {};
      }
      if (!active) return;
      cfg = loaded;
      restartRequired = Boolean(state.restartRequired);
      restartReasons = state.restartReasons || [];
      render();
    }, (err) => {
      if (!active) return;
      replace(body, h('div', { className: 'error', role: 'alert', id: 'config-error' },
        h('p', {}, 'Failed Loading Configuations'),
        h('p', {}, err.status === 401 ? CLI_TIP : err.message),
        h('button', { id: 'config-retry', onClick: load }, 'Retry')));
    });
  }

  // `key` is the row's: a refusal shows in that row, beside the field.
  function save(changes, shown, key) {
    saveConfig(changes).then((reply) => {
      if (!active) return;
      Object.assign(cfg, changes);
      restartRequired = Boolean(reply.restartRequired);
      restartReasons = reply.restartReasons || [];
      // A switch saves at once: its reply closes its own editor, not one opened meanwhile.
      if (editing === key) editing = null;
      saveProblem = null;
      render();
    }, (err) => {
      if (!active) return;
      saveProblem = { key, lines: [`Failed saving ${shown}. Give it another shot.`, err.message] };
      render();
    });
  }

  function cancel() {
    editing = null;
    render();
  }

  function rowFor(row) {
    const kept = (row.edit || row.disk) && editing === row.key && openEditor?.key === row.key;
    const valueCell = kept ? openEditor.cell : h('td', { className: 'value' });
    const actionCell = h('td', { className: 'action' });
    const saveRow = (changes, shown) => save(changes, shown, row.key);
    if (kept) {
      valueCell.querySelector('#save-error')?.remove();
    } else if (row.toggle) {
      const on = row.inverted ? !cfg[row.key] : Boolean(cfg[row.key]);
      const input = h('input', { type: 'checkbox', role: 'switch', className: 'switch',
        'data-switch': row.key, checked: on });
      input.addEventListener('change', () => {
        const next = row.inverted ? !input.checked : input.checked;
        saveRow({ [row.key]: next }, String(input.checked));
      });
      valueCell.appendChild(input);
    } else if (row.disk) {
      if (editing === row.key) {
        diskEditor(valueCell, cfg, saveRow, cancel);
      } else {
        replace(valueCell, diskSummary(cfg).map((l) => h('div', { className: 'summary-line' }, l)));
      }
    } else if (editing === row.key) {
      row.edit(valueCell, row.key, cfg[row.key], saveRow, cancel);
    } else {
      replace(valueCell, row.show(cfg[row.key]));
    }
    if ((row.edit || row.disk) && editing === row.key) openEditor = { key: row.key, cell: valueCell };
    if (saveProblem && saveProblem.key === row.key) {
      valueCell.appendChild(h('div', { className: 'error', role: 'alert', id: 'save-error' },
        saveProblem.lines.map((l) => h('p', {}, l))));
    }
    if ((row.edit || row.disk) && editing !== row.key) {
      actionCell.appendChild(h('button', { className: 'edit', onClick: () => {
        editing = row.key;
        saveProblem = null;
        render();
      } }, 'Edit'));
    }
    return h('tr', { 'data-key': row.key }, h('td', { className: 'title' }, row.title), valueCell, actionCell);
  }

  function render() {
    if (openEditor && openEditor.key !== editing) openEditor = null;
    const parts = [];
    if (restartRequired) {
      parts.push(h('div', { className: 'banner warning', role: 'alert', id: 'restart-banner' },
        h('p', {}, 'An Agent restart is required for changes to take effect.'),
        h('div', { className: 'reasons' }, restartReasons.map((r) => h('div', { className: 'reason' }, r))),
        h('button', { id: 'restart-button', onClick: () => restartAgent(cfg.HTTPPort, load) }, ' Restart Agent')));
    }
    for (const [title, rows] of sections(cfg)) {
      parts.push(h('section', { className: 'config-section' },
        h('h3', {}, title),
        h('table', { className: 'config' }, h('tbody', {}, rows.map(rowFor)))));
    }
    replace(body, parts);
  }

  load();
  return () => { active = false; };
}
