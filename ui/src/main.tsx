import { render } from 'preact';
import { App } from './app';
import { Bridge, defaultTransport, SocketTransport } from './bridge';
import { Controller } from './controller';
import './styles.css';

const transport = defaultTransport(window);
const bridge = new Bridge(transport);
if (transport instanceof SocketTransport) transport.onClose = () => bridge.failPending('the application closed the connection');
const controller = new Controller(bridge, {
  storage: window.localStorage,
  systemLanguage: navigator.language,
  clipboard: navigator.clipboard,
  visible: () => document.visibilityState === 'visible',
});

if (typeof PerformanceObserver !== 'undefined' && PerformanceObserver.supportedEntryTypes?.includes('longtask')) {
  new PerformanceObserver((list) => list.getEntries().forEach((e) => controller.stall.task(e.duration))).observe({ entryTypes: ['longtask'] });
}
window.addEventListener('focus', () => controller.onFocus());
document.addEventListener('visibilitychange', () => document.visibilityState === 'visible' && controller.onFocus());

// The static start screen of index.html paints before the script runs; the app replaces it.
const root = document.getElementById('root')!;
root.textContent = '';
render(<App c={controller} />, root);
void controller.start();
