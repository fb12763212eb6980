// The metrics page: what the agent is doing now and what it has done since installation, from
// the agent's own /metrics.
import { metricsText } from './api.js';
import { h, replace } from './dom.js';
import { count, readableDuration, readableSize, twoDecimals, wholePercent } from './format.js';
import { label, parsePrometheus, value } from './prometheus.js';

const READY_POLL_MS = 2000;

// A cell's text from the metrics it needs; empty when any of them is missing.
function cell(metrics, names, form) {
  const values = names.map((n) => value(metrics, n));
  if (values.some((v) => v === undefined || Number.isNaN(v))) return '';
  const text = form(...values);
  return text === undefined ? '' : text;
}

function table(id, rows) {
  return h('table', { className: 'metrics', id },
    h('thead', {}, h('tr', {}, h('th', {}, 'Metric'), h('th', {}, 'Value'))),
    h('tbody', {}, rows.map(([name, text]) => h('tr', {}, h('td', {}, name), h('td', {}, text)))));
}

export function currentRows(m) {
  return [
    ['Vellicor Version', label(m, 'ksv_agent_info', 'version') ?? ''],
    ['Disk Utilization', cell(m,
      ['ksv_agent_sys_disk_bytes_used', 'ksv_agent_sys_disk_bytes_total', 'ksv_agent_cache_bytes_stored'],
      (used, total, stored) => (total > 0
        ? `${wholePercent(used / total)}% (${wholePercent(stored / total)}% by vellicor)` : undefined))],
    ['CPU Utilization', cell(m, ['ksv_agent_sys_cpu_percent', 'ksv_agent_sys_cpu_process_percent'],
      (cpu, own) => `${twoDecimals(cpu)}% (${twoDecimals(own)}% by vellicor)`)],
  ];
}

export function accumulatedRows(m) {
  return [
    ['Internet Data Downloaded into cache', cell(m, ['ksv_agent_cache_bytes_in'], readableSize)],
    ['Data Served from cache', cell(m, ['ksv_agent_cache_bytes_out'], readableSize)],
    ['Time Spent Downloading Internet Data', cell(m, ['ksv_agent_download_seconds'], readableDuration)],
    // Bytes over the serving rate; no rate yet gives no time rather than an infinite one.
    ['Time Spent Serving from cache', cell(m,
      ['ksv_agent_cache_bytes_out', 'ksv_agent_downstream_bytes_out_persec'],
      (bytes, rate) => (rate > 0 ? readableDuration(bytes / rate) : undefined))],
    ['Time Saved by Vellicor', cell(m, ['ksv_agent_download_saved_seconds'], readableDuration)],
    ['Files Evicted from cache', cell(m, ['ksv_agent_cache_files_evicted'], count)],
    ['Total Size of Files Evicted', cell(m, ['ksv_agent_cache_bytes_evicted'], readableSize)],
  ];
}

export function metricsPage(root) {
  let active = true;
  let generation = 0;
  let timer = null;
  const body = h('div', { id: 'metrics-body' });
  const refresh = h('button', { id: 'metrics-refresh', onClick: () => load() }, 'Refresh');
  replace(root, h('div', { className: 'page-head' }, h('h2', {}, 'Metrics'), refresh), body);

  function showLoading() {
    replace(body, h('div', { className: 'status', id: 'metrics-loading' },
      h('p', {}, 'Loading Vellicor Metrics'),
      h('p', {}, 'May take up to a minute for initial collection...')));
  }

  // Each load supersedes the one before it, whose poll then stops.
  function load() {
    const mine = ++generation;
    clearTimeout(timer);
    showLoading();
    metricsText().then((text) => {
      if (!active || mine !== generation) return;
      const m = parsePrometheus(text);
      // The agent's metrics updater has not run yet while the free disk reads 0.
      if (value(m, 'ksv_agent_sys_disk_bytes_free') === 0) {
        timer = setTimeout(() => {
          if (active && mine === generation) load();
        }, READY_POLL_MS);
        return;
      }
      replace(body,
        h('h3', { id: 'collected-at' }, 'Collected at ', new Date().toLocaleString()),
        table('metrics-current', currentRows(m)),
        h('h3', {}, 'Accumulated since installation'),
        table('metrics-accumulated', accumulatedRows(m)));
    }, (err) => {
      if (!active || mine !== generation) return;
      replace(body, h('div', { className: 'error', role: 'alert' },
        h('p', {}, 'Failed Loading Vellicor Metrics'), h('p', {}, err.message)));
    });
  }
  load();
  return () => {
    active = false;
    clearTimeout(timer);
  };
}
