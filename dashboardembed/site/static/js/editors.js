// The editors of the configuration page. Each builds its form into a cell and calls
// `save(changes, shown)` with only its own keys when the user saves, or `cancel()`.
import { metricsText } from './api.js';
import { h, replace } from './dom.js';
import { clock24, durationText, parseDuration, readableSize, splitDuration } from './format.js';
import { parsePrometheus, value } from './prometheus.js';

const NUMBER_REQUIRED = 'A number is required';

function buttons(onSave, cancel) {
  return h('span', { className: 'editor-buttons' },
    h('button', { className: 'save', onClick: onSave }, 'Save'),
    h('button', { className: 'cancel', onClick: cancel }, 'Cancel'));
}

function problem() {
  return h('span', { className: 'field-error', role: 'alert' });
}

// A non-negative whole number from an input's text, or undefined.
function wholeNumber(text) {
  const t = String(text).trim();
  return /^\d+$/.test(t) ? Number(t) : undefined;
}

export function numberEditor(cell, key, current, save, cancel) {
  const input = h('input', { type: 'text', name: key, value: String(current ?? '') });
  const err = problem();
  const onSave = () => {
    const t = input.value.trim();
    const n = Number(t);
    if (t === '' || !Number.isFinite(n)) {
      replace(err, NUMBER_REQUIRED);
      return;
    }
    save({ [key]: n }, t);
  };
  replace(cell, input, buttons(onSave, cancel), err);
  input.focus();
}

export function textEditor(cell, key, current, save, cancel) {
  const input = h('input', { type: 'text', name: key, value: String(current ?? ''), size: 50 });
  replace(cell, input, buttons(() => save({ [key]: input.value }, input.value), cancel));
  input.focus();
}

export function durationEditor(cell, key, current, save, cancel) {
  const parts = splitDuration(parseDuration(current) || 0);
  const field = (name, v, unit) => h('label', {},
    h('input', { type: 'number', min: 0, name, value: String(v), className: 'short' }), ` ${unit} `);
  const hours = field('hours', parts.h, 'hours');
  const minutes = field('minutes', parts.m, 'minutes');
  const seconds = field('seconds', parts.s, 'seconds');
  const err = problem();
  const onSave = () => {
    const [hh, mm, ss] = [hours, minutes, seconds].map((l) => wholeNumber(l.firstChild.value));
    if ([hh, mm, ss].some((n) => n === undefined)) {
      replace(err, NUMBER_REQUIRED);
      return;
    }
    const text = durationText(hh, mm, ss);
    save({ [key]: text }, text);
  };
  replace(cell, hours, minutes, seconds, buttons(onSave, cancel), err);
}

export function timeEditor(cell, key, current, save, cancel) {
  const m = /^(\d{1,2}):(\d{2})$/.exec(String(current ?? '')) || [null, '0', '0'];
  const hour24 = Number(m[1]);
  const hour = h('input', { type: 'number', min: 1, max: 12, name: 'hour', className: 'short',
    value: String(hour24 % 12 === 0 ? 12 : hour24 % 12) });
  const minute = h('input', { type: 'number', min: 0, max: 59, name: 'minute', className: 'short',
    value: String(Number(m[2])).padStart(2, '0') });
  const meridiem = h('select', { name: 'meridiem' },
    h('option', { value: 'AM' }, 'AM'), h('option', { value: 'PM' }, 'PM'));
  meridiem.value = hour24 < 12 ? 'AM' : 'PM';
  const err = problem();
  const onSave = () => {
    const hh = wholeNumber(hour.value);
    const mm = wholeNumber(minute.value);
    if (hh === undefined || mm === undefined || hh < 1 || hh > 12 || mm > 59) {
      replace(err, NUMBER_REQUIRED);
      return;
    }
    const text = clock24(hh, mm, meridiem.value);
    save({ [key]: text }, text);
  };
  replace(cell, hour, ':', minute, ' ', meridiem, buttons(onSave, cancel), err);
}

const DISK_KEYS = ['CacheMaxUsedPercent', 'CacheMinFreePercent', 'CacheMaxUsedBytes', 'CacheMinFreeBytes'];

function isSet(v) {
  return v !== undefined && v !== null && Number(v) !== -1;
}

// The summary of the disk-space row: up to two lines.
export function diskSummary(cfg) {
  const lines = [];
  const line = (lead, both, percent, bytes) => {
    if (isSet(percent) && isSet(bytes)) {
      lines.push(`${lead}${both}${percent}% or ${readableSize(bytes)}`);
    } else if (isSet(percent)) {
      lines.push(`${lead}${percent}%`);
    } else if (isSet(bytes)) {
      lines.push(`${lead}${readableSize(bytes)}`);
    }
  };
  line('Can use ', 'the greater of ', cfg.CacheMaxUsedPercent, cfg.CacheMaxUsedBytes);
  line('Cannot use ', 'the lesser of ', cfg.CacheMinFreePercent, cfg.CacheMinFreeBytes);
  return lines.length > 0 ? lines : ['No disk allocation settings made.  Edit to create some.'];
}

function slider(name, title, max, current, step, form, switchable) {
  const on = isSet(current);
  const range = h('input', { type: 'range', name, min: 0, max, step,
    value: String(on ? Math.min(Number(current), max) : 0) });
  const shown = h('span', { className: 'slider-value' });
  const enabled = switchable ? h('input', { type: 'checkbox', name: `${name}-on`, checked: on }) : null;
  const update = () => {
    const live = !enabled || enabled.checked;
    range.disabled = !live;
    replace(shown, live ? form(Number(range.value)) : 'off');
  };
  range.addEventListener('input', update);
  if (enabled) enabled.addEventListener('change', update);
  update();
  return {
    row: h('div', { className: 'slider', 'data-slider': name }, enabled, h('span', {}, title), range, shown),
    value: () => (!enabled || enabled.checked ? Number(range.value) : -1),
  };
}

export function diskEditor(cell, cfg, save, cancel) {
  const body = h('div', {}, 'Loading disk information');
  replace(cell, body);
  const open = (total, used) => {
    const byteMax = total > 0 ? total : Math.max(1e12, ...DISK_KEYS.map((k) => Number(cfg[k]) || 0));
    const byteStep = Math.max(1, Math.round(byteMax / 1000));
    const percent = (v) => `${v}%`;
    const basicOnly = !isSet(cfg.CacheMinFreePercent) && !isSet(cfg.CacheMaxUsedBytes) &&
      !isSet(cfg.CacheMinFreeBytes);
    const basic = slider('max-usage', 'Max Usage', 100,
      isSet(cfg.CacheMaxUsedPercent) ? cfg.CacheMaxUsedPercent : 100, 1, percent, false);
    const custom = [
      slider('max-used-percent', 'Percent available to use', 100, cfg.CacheMaxUsedPercent, 1, percent, true),
      slider('min-free-percent', 'Percent to remain free', 100, cfg.CacheMinFreePercent, 1, percent, true),
      slider('max-used-bytes', 'Bytes available to use', byteMax, cfg.CacheMaxUsedBytes, byteStep, readableSize, true),
      slider('min-free-bytes', 'Bytes to remain free', byteMax, cfg.CacheMinFreeBytes, byteStep, readableSize, true),
    ];
    const basicPane = h('div', { className: 'disk-basic' }, basic.row);
    const customPane = h('div', { className: 'disk-custom' }, custom.map((s) => s.row));
    const choice = (v, title) => h('label', {},
      h('input', { type: 'radio', name: 'disk-mode', value: v, checked: (v === 'basic') === basicOnly }), ` ${title} `);
    const modes = h('div', { className: 'disk-modes' }, choice('basic', 'Basic'), choice('custom', 'Custom'));
    const mode = () => modes.querySelector('input:checked').value;
    const show = () => {
      basicPane.hidden = mode() !== 'basic';
      customPane.hidden = mode() === 'basic';
    };
    modes.addEventListener('change', show);
    show();
    const onSave = () => {
      const changes = {};
      if (mode() === 'basic') {
        changes.CacheMaxUsedPercent = basic.value();
        changes.CacheMinFreePercent = -1;
        changes.CacheMaxUsedBytes = -1;
        changes.CacheMinFreeBytes = -1;
      } else {
        DISK_KEYS.forEach((k, i) => { changes[k] = custom[i].value(); });
      }
      save(changes, diskSummary(changes).join(' '));
    };
    const disk = total > 0
      ? h('p', { className: 'disk-info' }, `Disk: ${readableSize(total)}, ${readableSize(used)} in use`)
      : null;
    replace(cell, disk, modes, basicPane, customPane, buttons(onSave, cancel));
  };
  metricsText().then((text) => {
    const m = parsePrometheus(text);
    open(value(m, 'ksv_agent_sys_disk_bytes_total') || 0, value(m, 'ksv_agent_sys_disk_bytes_used') || 0);
  }, () => open(0, 0));
}
