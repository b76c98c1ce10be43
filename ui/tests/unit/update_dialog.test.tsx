// The update dialog as it renders: the application's update methods come with their own
// feature, so the browser tests cannot reach it yet.
import { render } from 'preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../../src/app';
import { Bridge, FakeTransport } from '../../src/bridge';
import { Controller, timing } from '../../src/controller';
import type { WindowsUpdate } from '../../src/types';

async function mount(offer: WindowsUpdate) {
  const fake = new FakeTransport({ InitialState: () => ({ version: '0.9.19', profiles: [] }), CheckWindowsUpdateAuto: () => offer, StartWindowsUpdate: () => null });
  const c = new Controller(new Bridge(fake), { systemLanguage: 'en' });
  const root = document.createElement('div');
  document.body.append(root);
  render(<App c={c} />, root);
  await c.start();
  await vi.advanceTimersByTimeAsync(timing.updateCheckDelay);
  await vi.advanceTimersByTimeAsync(0);
  return { fake, c, root, text: () => root.querySelector('[role=dialog]')?.textContent ?? '' };
}

describe('update dialog', () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    document.body.innerHTML = '';
  });

  it('opens from the automatic check with the version and the notes as a list', async () => {
    const { root, text } = await mount({ version: '0.9.20', notes: '- Faster QUIC\n• Fixed tray\n\n  Plain line' });
    expect(text()).toContain('Update available · 0.9.20');
    expect([...root.querySelectorAll('.notes li')].map((l) => l.textContent)).toEqual(['Faster QUIC', 'Fixed tray', 'Plain line']);
    expect(text()).toContain('Update now');
    expect(text()).toContain('Later');
  });

  it('shows progress, then the restart, and offers no way out meanwhile', async () => {
    const { fake, c, text } = await mount({ version: '0.9.20' });
    fake.emit('zr:update-progress', { phase: 'download', percent: 37 });
    await vi.advanceTimersByTimeAsync(0);
    expect(text()).toContain('Downloading… 37%');
    expect(text()).not.toContain('Later');
    c.closeDialog();
    expect(c.state.dialog).toBe('update');
    fake.emit('zr:update-launching', '0.9.20');
    await vi.advanceTimersByTimeAsync(0);
    expect(text()).toContain('Installing and restarting…');
  });

  it('a portable copy gets the download page; a forced update no "Later"', async () => {
    const portable = await mount({ version: '0.9.21', download_page: 'https://example.invalid/dl' });
    expect(portable.text()).toContain('The app runs without installation');
    expect(portable.text()).toContain('Download update');
    expect(portable.text()).not.toContain('Update now');
    document.body.innerHTML = '';
    const forced = await mount({ version: '0.9.22', force_update: true });
    expect(forced.text()).not.toContain('Later');
    expect(forced.root.querySelector('[role=dialog] [aria-label=Close]')).toBeNull();
  });
});
