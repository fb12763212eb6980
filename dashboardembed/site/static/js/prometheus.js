// A reader of the Prometheus text exposition format: every sample by metric name.

function parseLabels(text) {
  const labels = {};
  const re = /\s*([a-zA-Z_][a-zA-Z0-9_]*)\s*=\s*"((?:[^"\\]|\\.)*)"\s*,?/y;
  let m;
  while ((m = re.exec(text)) !== null) {
    labels[m[1]] = m[2].replace(/\\(.)/g, (_, c) => (c === 'n' ? '\n' : c));
    if (re.lastIndex >= text.length) break;
  }
  return labels;
}

function parseValue(text) {
  if (text === '+Inf' || text === 'Inf') return Infinity;
  if (text === '-Inf') return -Infinity;
  if (text === 'NaN') return NaN;
  return Number(text);
}

// Map of metric name -> list of {labels, value}; comment lines and lines that are no sample
// are skipped.
export function parsePrometheus(text) {
  const metrics = new Map();
  for (const raw of String(text).split('\n')) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) continue;
    const m = /^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})?\s+(\S+)(\s+\S+)?$/.exec(line);
    if (!m) continue;
    const samples = metrics.get(m[1]) ?? [];
    samples.push({ labels: m[3] ? parseLabels(m[3]) : {}, value: parseValue(m[4]) });
    metrics.set(m[1], samples);
  }
  return metrics;
}

// The value of the first sample of `name`; undefined when the metric is missing.
export function value(metrics, name) {
  const samples = metrics.get(name);
  return samples && samples.length > 0 ? samples[0].value : undefined;
}

// A label of the first sample of `name`; undefined when missing.
export function label(metrics, name, labelName) {
  const samples = metrics.get(name);
  return samples && samples.length > 0 ? samples[0].labels[labelName] : undefined;
}
