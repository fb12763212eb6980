// Readable forms of sizes, durations, shares and counts.

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB'];

// Bytes as a size with one decimal in powers of 1000: 1500000000 -> "1.5 GB".
export function readableSize(bytes) {
  let value = Number(bytes);
  let unit = 0;
  while (Math.abs(value) >= 1000 && unit < SIZE_UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${value.toFixed(1)} ${SIZE_UNITS[unit]}`;
}

function plural(n, word) {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

// Seconds in words, rounded to whole seconds: 43381 -> "12 hours 3 minutes 1 second".
export function readableDuration(seconds) {
  let rest = Math.round(Number(seconds));
  if (!Number.isFinite(rest) || rest <= 0) return '0 seconds';
  const parts = [];
  const units = [[86400, 'day'], [3600, 'hour'], [60, 'minute'], [1, 'second']];
  for (const [size, word] of units) {
    const n = Math.floor(rest / size);
    rest -= n * size;
    if (n > 0) parts.push(plural(n, word));
  }
  return parts.join(' ');
}

const DURATION_UNITS = { h: 3600, m: 60, s: 1, ms: 1e-3, us: 1e-6, 'µs': 1e-6, ns: 1e-9 };

// The agent's duration text ("1h30m0s", "1.5s", "500ms") as seconds; NaN when it is not one.
export function parseDuration(text) {
  const s = String(text ?? '').trim();
  if (s === '0') return 0;
  const re = /(\d+(?:\.\d*)?|\.\d+)(ns|us|µs|ms|h|m|s)/y;
  let total = 0;
  let matched = 0;
  let m;
  while ((m = re.exec(s)) !== null) {
    total += Number(m[1]) * DURATION_UNITS[m[2]];
    matched = re.lastIndex;
  }
  return matched > 0 && matched === s.length ? total : NaN;
}

// Seconds split into whole hours, minutes and seconds.
export function splitDuration(seconds) {
  let rest = Math.round(seconds);
  const h = Math.floor(rest / 3600);
  rest -= h * 3600;
  const m = Math.floor(rest / 60);
  return { h, m, s: rest - m * 60 };
}

// The text the agent reads back: the non-zero parts with their unit letters ("1h30m"); "0s"
// when all are zero, since an empty text is no duration.
export function durationText(h, m, s) {
  const text = (h ? `${h}h` : '') + (m ? `${m}m` : '') + (s ? `${s}s` : '');
  return text || '0s';
}

// A share (0..1) as a whole percent: 0.705 -> "71".
export function wholePercent(share) {
  return String(Math.round(share * 100));
}

// A number with up to two decimals: 23.456 -> "23.46", 4.5 -> "4.5".
export function twoDecimals(value) {
  return String(Math.round(Number(value) * 100) / 100);
}

// A count with thousands separators: 18234 -> "18,234".
export function count(value) {
  return Math.round(Number(value)).toString().replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

// "HH:MM" (24-hour) as a 12-hour clock: "13:05" -> "1:05 PM", "00:00" -> "12:00 AM".
export function clock12(text) {
  const m = /^(\d{1,2}):(\d{2})$/.exec(String(text ?? ''));
  if (!m) return String(text ?? '');
  const hour = Number(m[1]);
  return `${hour % 12 === 0 ? 12 : hour % 12}:${m[2]} ${hour < 12 ? 'AM' : 'PM'}`;
}

// A 12-hour clock time as the agent's "HH:MM": (1, 5, 'PM') -> "13:05".
export function clock24(hour12, minute, meridiem) {
  const hour = (Number(hour12) % 12) + (meridiem === 'PM' ? 12 : 0);
  return `${String(hour).padStart(2, '0')}:${String(Number(minute)).padStart(2, '0')}`;
}
