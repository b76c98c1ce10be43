import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Bridge, FakeTransport } from '../../src/bridge';
import { Controller, timing } from '../../src/controller';
import { dictionaries } from '../../src/i18n';
import { StallReporter } from '../../src/stall';
import type { Profile, Status } from '../../src/types';

const profile: Profile = {
  id: 'tok@h_999', server: 'h:999', promo_code: 'tok', username: 'user',
  nodes: [{ id: 'a', name: 'A', host: '10.0.0.1', control_port: 999 }, { id: 'b', name: 'B', host: '10.0.0.2', control_port: 999 }],
};

// An application whose Disconnect answers at once and emits "disconnected" only when told.
function setup(p: Profile = profile) {
  const fake = new FakeTransport({
    InitialState: () => ({ version: '0.9.19', platform: 'windows', on_wifi: false, profiles: [p], external_ip: '', hwid: 'hw' }),
    RefreshProfile: () => p,
    SelectNode: (_id: string, node: string) => ({ ...p, selected_node_id: node }),
    Connect: () => null,
    Disconnect: () => null,
    GetCloseBehavior: () => 'tray', GetKillSwitch: () => false, GetConnectionMode: () => 'vpn',
  });
  const c = new Controller(new Bridge(fake), { systemLanguage: 'en' });
  const statuses: Status[] = [];
  c.subscribe(() => {
    if (statuses[statuses.length - 1] !== c.state.status) statuses.push(c.state.status);
  });
  return { fake, c, statuses };
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

describe('page-driven reconnect', () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  async function connected() {
    const s = setup();
    await s.c.start();
    s.fake.emit('zr:status', { state: 'connected', transport: 'udp' });
    await flush();
    expect(s.c.state.status).toBe('connected');
    s.statuses.splice(0, s.statuses.length, 'connected');
    return s;
  }

  it('reconnects with the new node; "disconnected" during the switch does not show', async () => {
    const { fake, c, statuses } = await connected();
    const choosing = c.chooseNode('b');
    await flush();
    expect(fake.called('Disconnect')).toHaveLength(1);
    fake.emit('zr:status', { state: 'disconnected' });
    await choosing;
    expect(fake.called('Connect').at(-1)).toEqual([{ profileId: profile.id, server: 'h:999', secretKey: 'tok', nodeId: 'b' }]);
    expect(statuses).toEqual(['connected', 'disconnecting', 'connecting']);
    expect(c.state.switching).toBe(false);
  });

  it('gives up waiting for "disconnected" after 2.6 s and connects anyway', async () => {
    const { fake, c } = await connected();
    const choosing = c.chooseNode('b');
    await flush();
    await vi.advanceTimersByTimeAsync(timing.switchWait - 1);
    expect(fake.called('Connect')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await choosing;
    expect(fake.called('Connect')).toHaveLength(1);
  });

  it('a second toggle during the reconnect cancels it and leaves "disconnected"', async () => {
    const { fake, c } = await connected();
    const choosing = c.chooseNode('b');
    await flush();
    expect(c.state.switching).toBe(true);
    await c.toggle();
    fake.emit('zr:status', { state: 'disconnected' });
    await choosing;
    await vi.advanceTimersByTimeAsync(timing.switchWait);
    expect(fake.called('Connect')).toHaveLength(0);
    expect(fake.called('Disconnect')).toHaveLength(2);
    expect(c.state.status).toBe('disconnected');
    expect(c.state.switching).toBe(false);
  });

  it('a failed reconnect shows the mapped error and returns to "disconnected"', async () => {
    const { fake, c } = await connected();
    fake.methods.Connect = () => {
      throw new Error('selection-changed: nodes changed');
    };
    const choosing = c.chooseNode('b');
    await flush();
    fake.emit('zr:status', { state: 'disconnected' });
    await choosing;
    expect(c.state.error).toBe(dictionaries.en.selectionChanged);
    expect(c.state.status).toBe('disconnected');
  });

  it('a refused node choice restores the old one', async () => {
    const { fake, c } = await connected();
    fake.methods.SelectNode = () => {
      throw new Error('node-unavailable: gone');
    };
    await c.chooseNode('b');
    expect(c.state.choice).toBe('');
    expect(c.state.error).toBe(dictionaries.en.unavailableNode);
    expect(fake.called('Disconnect')).toHaveLength(0);
  });
});

describe('power button', () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  it.each([
    ['blocked with a reason', { connection_blocked: true, connection_blocked_reason: 'Banned' }, 'Banned', false],
    ['blocked without a reason', { connection_blocked: true }, dictionaries.en.deviceLimitReached, false],
    ['expired by code', { connection_blocked: true, connection_blocked_code: 'access_expired' }, '', true],
    ['expired by reason', { connection_blocked: true, connection_blocked_reason: 'Срок истёк' }, '', true],
  ] as [string, Partial<Profile>, string, boolean][])('%s', async (_, extra, error, connects) => {
    const { fake, c } = setup({ ...profile, ...extra });
    await c.start();
    await c.toggle();
    expect(c.state.error).toBe(error);
    expect(fake.called('Connect')).toHaveLength(connects ? 1 : 0);
    if (connects) expect(c.state.notice).toBe(dictionaries.en.accessEndedNotice);
    else expect(c.state.status).toBe('disconnected');
  });

  it('without a profile asks for one and opens the add dialog', async () => {
    const fake = new FakeTransport({ InitialState: () => ({ profiles: [] }) });
    const c = new Controller(new Bridge(fake), {});
    await c.start();
    await c.toggle();
    expect(c.state.error).toBe(dictionaries.en.addProfileWithServerAndToken);
    expect(c.state.dialog).toBe('add');
    expect(c.state.status).toBe('disconnected');
  });

  it('an unbuilt method answers with its error, shown as it is', async () => {
    const { c } = setup();
    await c.start();
    expect(c.state.featureErrors.GetAutostart).toBe('method-unavailable: GetAutostart is not available in this build');
  });
});

describe('stall reports', () => {
  function clock() {
    let now = 0;
    const timers: { at: number; fn: () => void }[] = [];
    return {
      now: () => now,
      setTimeout: (fn: () => void, ms: number) => timers.push({ at: now + ms, fn }),
      advance(ms: number) {
        now += ms;
        for (const t of timers.splice(0).sort((a, b) => a.at - b.at)) {
          if (t.at <= now) t.fn();
          else timers.push(t);
        }
      },
      pending: () => timers.map((t) => t.at - now),
    };
  }

  it('reports 5 s after the first task, then no sooner than 30 s after the last report', () => {
    const k = clock();
    const sent: unknown[] = [];
    const r = new StallReporter(k, () => ({ section: 'home', status: 'connected', visible: true }), (x) => sent.push(x));
    r.task(49.9);
    expect(k.pending()).toEqual([]);
    r.task(60.4);
    r.task(120.2);
    expect(k.pending()).toEqual([5000]);
    k.advance(4999);
    expect(sent).toEqual([]);
    k.advance(1);
    expect(sent).toEqual([{ count: 2, max_ms: 120, total_ms: 181, section: 'home', status: 'connected', visible: true }]);
    k.advance(10_000);
    r.task(80);
    expect(k.pending()).toEqual([20_000]);
    k.advance(20_000);
    expect(sent[1]).toMatchObject({ count: 1, max_ms: 80, total_ms: 80 });
    k.advance(60_000);
    r.task(55);
    expect(k.pending()).toEqual([5000]);
  });
});

describe('profiles', () => {
  it('a cancelled add dialog leaves the current profile connectable', async () => {
    const { fake, c } = setup();
    await c.start();
    c.openAdd();
    expect(c.state.server).toBe('');
    c.closeDialog();
    await c.toggle();
    expect(fake.called('Connect')).toEqual([[{ profileId: profile.id, server: 'h:999', secretKey: 'tok' }]]);
  });
});

describe('events', () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  it.each([[-5, 0], [42, 42], [180, 100], ['x', 0]])('update progress %j → %j %%', async (pct, want) => {
    const { fake, c } = setup();
    fake.emit('zr:update-progress', { phase: 'download', percent: pct });
    expect(c.state.updatePhase).toBe('downloading');
    expect(c.state.updatePercent).toBe(want);
    fake.emit('zr:update-error', 'checksum mismatch');
    expect(c.state.updatePhase).toBe('idle');
    expect(c.state.updateError).toBe('checksum mismatch');
  });

  it('tray node choice: "auto", a node of the profile, and an unknown id ignored', async () => {
    const { fake, c } = setup({ ...profile, selected_node_id: 'a' });
    await c.start();
    fake.emit('zr:tray-select-node', { nodeId: 'zz' });
    await flush();
    expect(fake.called('SelectNode')).toEqual([]);
    fake.emit('zr:tray-select-node', { nodeId: 'b' });
    await flush();
    fake.emit('zr:tray-select-node', { nodeId: 'auto' });
    await flush();
    expect(fake.called('SelectNode')).toEqual([[profile.id, 'b'], [profile.id, '']]);
  });

  it('a launch link fills the fields and is saved 100 ms later', async () => {
    const { fake, c } = setup();
    fake.methods.SaveProfile = (r: { server: string; secretKey: string }) => ({ profile: { id: 'new', server: r.server, promo_code: r.secretKey }, was_duplicate: true });
    fake.emit('zr:launch-link', { server: 'x:999', secretKey: 'k' });
    expect(c.state.server).toBe('x:999');
    await vi.advanceTimersByTimeAsync(99);
    expect(fake.called('SaveProfile')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.called('SaveProfile')).toEqual([[{ server: 'x:999', secretKey: 'k' }]]);
    expect(c.state.current?.id).toBe('new');
    expect(c.state.notice).toBe(dictionaries.en.profileAlreadyAdded);
    await vi.advanceTimersByTimeAsync(timing.noticeTime);
    expect(c.state.notice).toBe('');
  });

  it('the tray mirror is sent when its input changes, not on every change', async () => {
    const { fake, c } = setup();
    await c.start();
    await flush();
    const sent = fake.called('SetTrayMenu').length;
    c.set({ notice: 'x' });
    expect(fake.called('SetTrayMenu').length).toBe(sent);
    fake.emit('zr:status', { state: 'connecting' });
    expect(fake.called('SetTrayMenu').at(-1)).toEqual([true, [
      { id: 'auto', name: 'Auto', selected: true }, { id: 'a', name: 'A', selected: false }, { id: 'b', name: 'B', selected: false },
    ]]);
  });

  it('with Split preferred, a node that cannot use it is refused before SelectNode', async () => {
    const { fake, c } = setup({ ...profile, clientRouting: { transportPreference: 'https' } });
    await c.start();
    await c.chooseNode('b');
    expect(c.state.error).toBe(dictionaries.en.splitUnavailable);
    expect(fake.called('SelectNode')).toEqual([]);
  });
});
