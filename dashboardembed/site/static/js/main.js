// The dashboard's entry: the frame (header and menu) and the page that the URL's fragment names.
import { configPage } from './config-page.js';
import { h, replace } from './dom.js';
import { landingPage } from './landing-page.js';
import { logsPage } from './logs-page.js';
import { metricsPage } from './metrics-page.js';

const PAGES = {
  '/': landingPage,
  '/metrics-page': metricsPage,
  '/config-page': configPage,
  '/logs-page': logsPage,
};

const MENU = [
  ['/metrics-page', 'Metrics'],
  ['/config-page', 'Configuration'],
  ['/logs-page', 'Logs'],
];

// No page of the dashboard is served from a service worker; one left by an older copy would
// keep answering with stale files.
if ('serviceWorker' in navigator) {
  navigator.serviceWorker.getRegistrations()
    .then((registrations) => Promise.all(registrations.map((r) => r.unregister())))
    .catch(() => {});
}

const root = document.getElementById('root');
const content = h('main', { className: 'content', id: 'content' });
const menu = h('nav', { className: 'menu' },
  h('ul', {}, MENU.map(([path, title]) => h('li', {}, h('a', { href: `#${path}`, 'data-page': path }, title)))));
replace(root,
  h('header', { className: 'top' },
    h('a', { href: '/dashboard', className: 'logo' }, h('img', { src: 'favicon.png', alt: '', width: 32, height: 32 })),
    h('h1', {}, 'Vellicor')),
  h('div', { className: 'frame' }, menu, content));

let leave = null;

function route() {
  const path = window.location.hash.replace(/^#/, '') || '/';
  const page = PAGES[path] || PAGES['/'];
  for (const a of menu.querySelectorAll('a')) {
    a.classList.toggle('active', a.dataset.page === path);
  }
  if (leave) leave();
  content.replaceChildren();
  leave = page(content);
}

window.addEventListener('hashchange', route);
route();
