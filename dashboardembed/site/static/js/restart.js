// The restart flow: ask the agent to restart, then probe its health route, on the port it will
// come back on, once a second until it answers or PROBE_LIMIT probes went unanswered.
import { probeHealth, restart } from './api.js';
import { h, replace } from './dom.js';

const PROBE_MS = 1000;
// About three minutes: an agent that has not come back by then started elsewhere or not at all.
const PROBE_LIMIT = 180;

function pagePort() {
  if (window.location.port) return Number(window.location.port);
  return window.location.protocol === 'https:' ? 443 : 80;
}

// `httpPort` is the saved HTTPPort setting; 0 means the agent keeps the page's port.
export function restartAgent(httpPort, onClosed) {
  const port = Number(httpPort) !== 0 ? Number(httpPort) : pagePort();
  const message = h('p', { id: 'restart-message' }, 'Please wait.  Will take 30 - 60 secs approximately.');
  const close = h('button', { id: 'restart-close', hidden: true }, 'Close');
  const dialog = h('div', { className: 'dialog-backdrop', id: 'restart-dialog' },
    h('div', { className: 'dialog', role: 'dialog', 'aria-modal': 'true' },
      h('h3', {}, 'Restarting the Vellicor Agent'), message, close));
  document.body.appendChild(dialog);
  let gaveUp = false;
  close.addEventListener('click', () => {
    dialog.remove();
    if (!gaveUp && port !== pagePort()) {
      const { protocol, hostname, pathname, search, hash } = window.location;
      window.location.assign(`${protocol}//${hostname}:${port}${pathname}${search}${hash}`);
      return;
    }
    if (onClosed) onClosed();
  });

  restart().then(() => {
    const origin = `${window.location.protocol}//${window.location.hostname}:${port}`;
    let probes = 0;
    const probe = () => {
      probes += 1;
      probeHealth(origin).then(() => {
        replace(message, 'Restart completed.');
        close.hidden = false;
      }, () => {
        if (probes < PROBE_LIMIT) {
          setTimeout(probe, PROBE_MS);
          return;
        }
        gaveUp = true;
        replace(message, `No answer from the agent on port ${port} after ${PROBE_LIMIT} tries, one a second. `,
          'It may have come back on another port, or not at all: see its log on its machine.');
        close.hidden = false;
      });
    };
    // The agent answers the restart before it stops; a probe at once would still reach it.
    setTimeout(probe, PROBE_MS);
  }, (err) => {
    replace(message, 'Server error: ', err.message);
    close.hidden = false;
  });
}
