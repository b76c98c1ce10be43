// The page's state and every flow that changes it: start, refreshes, the power button, the
// page-driven reconnect, node and transport choice, settings, profiles and the dialogs.
import type { Bridge } from './bridge';
import { dictionaries, initialLanguage, languageStorageKey, type Key, type Lang } from './i18n';
import {
  blockedText, choiceCanSplit, findNode, isExpired, mapError, nodesOf, normalizeTransport, parsePastedLink,
  routingOf, toggleProviderRules, tokenOf, trayItems,
} from './logic';
import { StallReporter } from './stall';
import type {
  AppState, InstalledApp, NewsItem, PingResult, Profile, ProxyStatus, RoutingSettings, Section, Status, SupportMessage,
  WindowsUpdate,
} from './types';

export const timing = {
  focusRefreshGap: 20_000,
  periodicRefresh: 600_000,
  wifiGap: 10_000,
  pingPeriod: 10_000,
  supportPoll: 4_000,
  noticeTime: 4_000,
  switchWait: 2_600,
  startRefreshes: [300, 3_000, 15_000],
  updateCheckDelay: 1_200,
  copiedTime: 1_200,
  launchSaveDelay: 250,
  linkEventSaveDelay: 100,
  supportPage: 15,
  diagnosticsLines: 100,
  graphSeconds: 60,
};

export type Dialog = null | 'profiles' | 'add' | 'nodes' | 'update';

export interface UIState {
  lang: Lang;
  version: string;
  platform: string;
  onWiFi: boolean;
  hwid: string;
  profiles: Profile[];
  current: Profile | undefined;
  server: string;
  token: string;
  choice: string;
  status: Status;
  transport: string;
  stats: { download: number; upload: number; ipv6: string; serverIp: string; localIp: string };
  graph: { down: number; up: number }[];
  timerStart: number | null;
  error: string;
  errorSection: Section;
  notice: string;
  section: Section;
  news: NewsItem[] | null;
  newsError: string;
  messages: SupportMessage[] | null;
  visibleMessages: number;
  supportDraft: string;
  attachment: { name: string; mime: string; data: string } | null;
  supportError: string;
  sending: boolean;
  dnsText: string;
  diagnostics: string;
  diagnosticsError: string;
  copied: string;
  update: WindowsUpdate | null;
  updatePhase: 'idle' | 'downloading' | 'launching';
  updatePercent: number;
  updateError: string;
  updateChecking: boolean;
  updateNone: boolean;
  closeBehavior: string;
  autostart: boolean;
  killSwitch: boolean;
  allowLAN: boolean;
  mode: string;
  proxy: ProxyStatus | null;
  settingsError: string;
  featureErrors: Record<string, string>;
  installedApps: InstalledApp[] | null;
  gen: number;
  switching: boolean;
  dialog: Dialog;
  editing: boolean;
  addBusy: boolean;
  addError: string;
  pendingDelete: string;
  pings: Record<string, PingResult>;
  transportMenu: boolean;
  nodeFilter: string;
  nodeSort: 'list' | 'ping';
}

type Waiter = () => void;

export interface Env {
  storage?: Pick<Storage, 'getItem' | 'setItem'>;
  systemLanguage?: string;
  clipboard?: { readText(): Promise<string>; writeText(t: string): Promise<void> };
  visible?: () => boolean;
}

export class Controller {
  state: UIState;
  private subs = new Set<() => void>();
  private shown = false; // the error presenter: the first error of an action wins
  private waiters = new Set<Waiter>();
  private lastRefresh = 0;
  private lastWiFi = 0;
  private noticeTimer: ReturnType<typeof setTimeout> | null = null;
  private pingTimer: ReturnType<typeof setInterval> | null = null;
  private supportTimer: ReturnType<typeof setInterval> | null = null;
  private tickTimer: ReturnType<typeof setInterval> | null = null;
  private lastTray = '';
  private lastDownUp = { down: 0, up: 0 };
  readonly stall: StallReporter;

  constructor(private bridge: Bridge, private env: Env = {}) {
    const lang = initialLanguage(env.storage?.getItem(languageStorageKey) ?? null, env.systemLanguage);
    this.state = {
      lang, version: '', platform: '', onWiFi: false, hwid: '', profiles: [], current: undefined, server: '', token: '',
      choice: '', status: 'disconnected', transport: '',
      stats: { download: 0, upload: 0, ipv6: '', serverIp: '', localIp: '' }, graph: [], timerStart: null,
      error: '', errorSection: 'home', notice: '', section: 'home', news: null, newsError: '', messages: null, visibleMessages: timing.supportPage,
      supportDraft: '', attachment: null, supportError: '', sending: false, dnsText: '', diagnostics: '',
      diagnosticsError: '', copied: '', update: null, updatePhase: 'idle', updatePercent: 0, updateError: '',
      updateChecking: false, updateNone: false, closeBehavior: 'tray', autostart: false, killSwitch: false, allowLAN: false, mode: 'vpn',
      proxy: null, settingsError: '', featureErrors: {}, installedApps: null, gen: 0, switching: false, dialog: null,
      editing: false, addBusy: false, addError: '', pendingDelete: '', pings: {}, transportMenu: false, nodeFilter: '',
      nodeSort: 'list',
    };
    this.stall = new StallReporter(
      { now: () => Date.now(), setTimeout: (f, ms) => setTimeout(f, ms) },
      () => ({ section: this.state.section, status: this.state.status, visible: this.env.visible?.() ?? true }),
      (r) => void this.bridge.call('ReportUIStall', r).catch(() => {}),
    );
    this.listen();
  }

  t = (key: Key): string => dictionaries[this.state.lang][key];

  subscribe(fn: () => void): () => void {
    this.subs.add(fn);
    return () => this.subs.delete(fn);
  }

  set(patch: Partial<UIState>): void {
    this.state = { ...this.state, ...patch };
    for (const fn of [...this.subs]) fn();
    this.mirrorTray();
  }

  // ---- derived ----

  get pref(): string {
    return normalizeTransport(routingOf(this.state.current).transportPreference);
  }
  get routing(): RoutingSettings {
    return routingOf(this.state.current);
  }
  get busy(): boolean {
    return this.state.switching || this.state.status !== 'disconnected';
  }
  private get active(): boolean {
    return this.state.status !== 'disconnected' && this.state.status !== 'disconnecting';
  }

  // ---- errors and notices ----

  private resetPresenter(): void {
    this.shown = false;
  }
  // The line of the screen that started the action shows it.
  private showError(text: string, section: Section = this.state.section): void {
    if (this.shown) return;
    this.shown = true;
    this.set({ error: text, errorSection: section });
  }
  private errText(e: unknown): string {
    return e instanceof Error ? e.message : String(e ?? '');
  }
  private showMapped(e: unknown): void {
    this.showError(mapError(this.errText(e), this.t));
  }
  showNotice(text: string): void {
    if (this.noticeTimer) clearTimeout(this.noticeTimer);
    this.set({ notice: text });
    this.noticeTimer = setTimeout(() => this.set({ notice: '' }), timing.noticeTime);
  }

  // ---- events ----

  private listen(): void {
    const b = this.bridge;
    b.on('zr:profiles', (p) => this.setProfiles((p as Profile[]) ?? []));
    b.on('zr:profile', (p) => p && this.makeCurrent(p as Profile));
    b.on('zr:launch-link', (p) => {
      const r = p as { server?: string; secretKey?: string } | null;
      if (!r?.server || !r.secretKey) return;
      this.set({ server: r.server, token: r.secretKey });
      setTimeout(() => void this.saveFields(false), timing.linkEventSaveDelay);
    });
    b.on('zr:stats', (p) => this.onStats(p as Record<string, unknown>));
    b.on('zr:status', (p) => this.onStatus(p as { state?: string; transport?: string }));
    b.on('zr:error', (p) => {
      this.resetPresenter();
      this.set({ switching: false, transport: '' });
      this.showError(mapError(String(p ?? ''), this.t), 'home');
      this.setStatus('disconnected');
    });
    b.on('zr:tray-toggle', () => void this.toggle());
    b.on('zr:tray-select-node', (p) => {
      const id = String((p as { nodeId?: string } | null)?.nodeId ?? '').trim();
      if (id === 'auto') void this.chooseNode('');
      else if (findNode(this.state.current, id)) void this.chooseNode(id);
    });
    b.on('zr:update-progress', (p) => {
      const pct = Number((p as { percent?: number } | null)?.percent ?? 0);
      this.set({ updatePhase: 'downloading', updatePercent: Math.max(0, Math.min(100, isFinite(pct) ? pct : 0)) });
    });
    b.on('zr:update-launching', () => this.set({ updatePhase: 'launching' }));
    b.on('zr:update-error', (p) => this.set({ updatePhase: 'idle', updateError: String(p ?? '') }));
    b.on('zr:proxy', (p) => {
      const s = p as ProxyStatus | null;
      if (s?.address) this.set({ proxy: s });
    });
    b.on('zr:window-shown', () => this.onFocus());
  }

  private setProfiles(list: Profile[]): void {
    const cur = this.state.current;
    const fresh = cur ? list.find((p) => p.id === cur.id) : undefined;
    this.set({ profiles: list, current: fresh ?? cur });
  }

  makeCurrent(p: Profile): void {
    const r = routingOf(p);
    const profiles = this.state.profiles.some((x) => x.id === p.id)
      ? this.state.profiles.map((x) => (x.id === p.id ? p : x))
      : this.state.profiles;
    this.set({
      current: p, profiles, server: p.server ?? '', token: tokenOf(p), choice: (p.selected_node_id ?? '').trim(),
      dnsText: r.dnsServersText ?? '',
    });
  }

  private onStats(p: Record<string, unknown> | null): void {
    if (!p) return;
    const s = (k: string) => String(p[k] ?? '').trim();
    const down = Number(p.downBps ?? 0) || 0;
    const up = Number(p.upBps ?? 0) || 0;
    this.lastDownUp = { down, up };
    this.set({
      stats: { download: Number(p.download ?? 0) || 0, upload: Number(p.upload ?? 0) || 0, ipv6: s('ipv6'), serverIp: s('serverIp'), localIp: s('localIp') },
      graph: [...this.state.graph, { down, up }].slice(-timing.graphSeconds),
    });
  }

  private onStatus(p: { state?: string; transport?: string } | null): void {
    const st = String(p?.state ?? '') as Status;
    if (st === 'disconnected') for (const w of [...this.waiters]) w();
    if (st === 'disconnected' && this.state.switching) return;
    if (st === 'connected') {
      this.resetPresenter();
      this.set({ error: '', transport: String(p?.transport ?? '') });
    }
    if (st === 'disconnected') this.set({ transport: '', stats: { ...this.state.stats, ipv6: '', serverIp: '', localIp: '' } });
    this.setStatus(st);
    if (st === 'connected' || st === 'disconnected') void this.refresh();
  }

  private setStatus(status: Status): void {
    const timed = ['connecting', 'reconnecting', 'waiting', 'connected'].includes(status);
    const timerStart = timed ? this.state.timerStart ?? Date.now() : null;
    const patch: Partial<UIState> = { status, timerStart };
    if (status === 'disconnected') patch.graph = [];
    this.set(patch);
  }

  private waitDisconnected(ms: number): { done: Promise<void> } {
    let resolve!: () => void;
    const done = new Promise<void>((r) => (resolve = r));
    const w: Waiter = () => {
      this.waiters.delete(w);
      clearTimeout(timer);
      resolve();
    };
    const timer = setTimeout(w, ms);
    this.waiters.add(w);
    return { done };
  }

  private clearStats(): void {
    this.set({ stats: { download: 0, upload: 0, ipv6: '', serverIp: '', localIp: '' }, graph: [] });
  }

  // ---- start ----

  async start(): Promise<void> {
    let st: AppState | null = null;
    try {
      st = await this.bridge.call<AppState>('InitialState');
    } catch (e) {
      this.set({ error: this.errText(e) });
    }
    if (st) {
      this.set({ version: st.version, platform: st.platform, onWiFi: !!st.on_wifi, hwid: st.hwid ?? '', profiles: st.profiles ?? [] });
      this.lastWiFi = Date.now();
      if (this.state.profiles.length > 0) {
        this.makeCurrent(this.state.profiles[0]);
        this.startRefreshes();
      }
      const link = st.launch_link;
      if (link?.server && link.secretKey) {
        this.set({ server: link.server, token: link.secretKey });
        setTimeout(() => void this.saveFields(false), timing.launchSaveDelay);
      }
    }
    setTimeout(() => void this.autoUpdateCheck(), timing.updateCheckDelay);
    await this.readSettings();
    setInterval(() => void this.refresh(), timing.periodicRefresh);
    this.tickTimer = setInterval(() => {
      if (this.state.timerStart !== null) this.set({});
    }, 1000);
  }

  private startRefreshes(): void {
    const delays = timing.startRefreshes;
    const attempt = (i: number) => {
      if (i >= delays.length) return;
      setTimeout(async () => {
        if (!(await this.refresh())) attempt(i + 1);
      }, delays[i] - (i > 0 ? delays[i - 1] : 0));
    };
    attempt(0);
  }

  private async readOne<K extends keyof UIState>(method: string, key: K, map: (v: unknown) => UIState[K]): Promise<void> {
    try {
      const v = await this.bridge.call(method);
      const fe = { ...this.state.featureErrors };
      delete fe[method];
      this.set({ [key]: map(v), featureErrors: fe } as Partial<UIState>);
    } catch (e) {
      this.set({ featureErrors: { ...this.state.featureErrors, [method]: this.errText(e) } });
    }
  }

  async readSettings(): Promise<void> {
    await Promise.all([
      this.readOne('GetCloseBehavior', 'closeBehavior', (v) => String(v ?? 'tray')),
      this.readOne('GetAutostart', 'autostart', (v) => !!v),
      this.readOne('GetKillSwitch', 'killSwitch', (v) => !!v),
      this.readOne('GetAllowLAN', 'allowLAN', (v) => !!v),
      this.readOne('GetConnectionMode', 'mode', (v) => String(v ?? 'vpn')),
      this.readProxy(),
    ]);
  }

  private readProxy(): Promise<void> {
    return this.readOne('GetProxyStatus', 'proxy', (v) => (v as ProxyStatus) ?? null);
  }

  // Refreshes the current profile; true on success. Failures are silent.
  async refresh(): Promise<boolean> {
    this.lastRefresh = Date.now();
    const cur = this.state.current;
    try {
      if (cur?.id) {
        const p = await this.bridge.call<Profile>('RefreshProfile', cur.id);
        if (p && this.state.current?.id === cur.id) this.makeCurrent(p);
        return !!p;
      }
      if (this.state.server.trim() && this.state.token.trim()) {
        const r = await this.bridge.call<{ profile: Profile }>('SaveProfile', { server: this.state.server, secretKey: this.state.token });
        if (r?.profile) this.makeCurrent(r.profile);
        return !!r;
      }
    } catch {
      // refreshes fail silently
    }
    return false;
  }

  onFocus(): void {
    const now = Date.now();
    if (now - this.lastRefresh >= timing.focusRefreshGap) void this.refresh();
    if (now - this.lastWiFi >= timing.wifiGap) {
      this.lastWiFi = now;
      this.bridge.call<boolean>('OnWiFi').then((v) => this.set({ onWiFi: !!v }), () => {});
    }
  }

  // ---- the power button ----

  private request(nodeId: string) {
    const s = this.state;
    return {
      ...(s.current?.id ? { profileId: s.current.id } : {}),
      server: s.server.trim(),
      secretKey: s.token.trim(),
      ...(nodeId ? { nodeId } : {}),
    };
  }

  async toggle(): Promise<void> {
    const s = this.state;
    if (s.switching) {
      this.set({ gen: s.gen + 1, switching: false });
      await this.bridge.call('Disconnect').catch(() => {});
      this.clearStats();
      this.set({ transport: '' });
      this.setStatus('disconnected');
      return;
    }
    if (s.status !== 'disconnected') {
      this.set({ gen: s.gen + 1, status: 'disconnecting' });
      await this.bridge.call('Disconnect').catch(() => {});
      return;
    }
    this.set({ status: 'connecting', error: '' });
    this.resetPresenter();
    const refuse = (text: string) => {
      this.showError(text, 'home');
      this.setStatus('disconnected');
    };
    if (!s.server.trim() || !s.token.trim()) {
      refuse(this.t('addProfileWithServerAndToken'));
      this.openAdd();
      return;
    }
    const cur = s.current;
    const blocked = blockedText(cur, this.t);
    if (blocked) return refuse(blocked);
    if (this.pref === 'https') {
      if (s.choice && !findNode(cur, s.choice)) return refuse(this.t('unavailableNode'));
      if (!choiceCanSplit(cur, s.choice, s.onWiFi)) return refuse(this.t('splitUnavailable'));
    }
    if (cur && isExpired(cur)) this.showNotice(this.t('accessEndedNotice'));
    this.clearStats();
    this.set({ timerStart: Date.now() });
    try {
      await this.bridge.call('Connect', this.request(s.choice));
    } catch (e) {
      this.showError(mapError(this.errText(e), this.t), 'home');
      this.setStatus('disconnected');
    }
  }

  // Reconnects after a change made while connected, unless the generation moved on.
  async reconnect(g: number, nodeId: string): Promise<void> {
    if (g !== this.state.gen) return;
    this.set({ switching: true, status: 'disconnecting' });
    try {
      const wait = this.waitDisconnected(timing.switchWait);
      await this.bridge.call('Disconnect').catch(() => {});
      await wait.done;
      if (g !== this.state.gen) return;
      this.clearStats();
      this.set({ timerStart: null });
      this.setStatus('connecting');
      await this.bridge.call('Connect', this.request(nodeId));
    } catch (e) {
      this.showMapped(e);
      this.setStatus('disconnected');
    } finally {
      this.set({ switching: false });
    }
  }

  // ---- node and transport ----

  async chooseNode(id: string): Promise<void> {
    const s = this.state;
    if (id === s.choice) {
      this.set({ dialog: s.dialog === 'nodes' ? null : s.dialog });
      return;
    }
    this.resetPresenter();
    if (this.pref === 'https' && !choiceCanSplit(s.current, id, s.onWiFi)) {
      this.showError(this.t('splitUnavailable'));
      return;
    }
    const g = s.gen;
    const old = s.choice;
    this.set({ choice: id, dialog: s.dialog === 'nodes' ? null : s.dialog });
    if (!s.current?.id) return;
    try {
      const p = await this.bridge.call<Profile>('SelectNode', s.current.id, id);
      if (p) this.makeCurrent(p);
    } catch (e) {
      this.set({ choice: old });
      this.showMapped(e);
      return;
    }
    if (this.active) await this.reconnect(g, id);
  }

  async chooseTransport(tr: string): Promise<void> {
    this.set({ transportMenu: false });
    if (tr === this.pref) return;
    this.resetPresenter();
    const s = this.state;
    if (tr === 'https' && !choiceCanSplit(s.current, s.choice, s.onWiFi)) {
      this.showError(this.t('splitUnavailable'));
      return;
    }
    const g = s.gen;
    if (await this.updateRouting({ ...this.routing, transportPreference: tr })) {
      if (this.active) await this.reconnect(g, this.state.choice);
    }
  }

  private async updateRouting(r: RoutingSettings): Promise<boolean> {
    const cur = this.state.current;
    if (!cur?.id) {
      this.showError(this.t('addProfileWithServerAndToken'));
      return false;
    }
    try {
      const p = await this.bridge.call<Profile>('UpdateRouting', cur.id, { ...r, dnsServersText: this.state.dnsText, torrentBypassConfigured: true });
      if (p) this.makeCurrent(p);
      return true;
    } catch (e) {
      this.showMapped(e);
      return false;
    }
  }

  toggleProviderRules(): Promise<boolean> {
    this.resetPresenter();
    return this.updateRouting(toggleProviderRules(this.routing));
  }
  toggleAutoReconnect(): Promise<boolean> {
    this.resetPresenter();
    const r = this.routing;
    return this.updateRouting({ ...r, autoReconnectEnabled: !r.autoReconnectEnabled, autoReconnectConfigured: true });
  }
  toggleTorrent(): Promise<boolean> {
    this.resetPresenter();
    const r = this.routing;
    return this.updateRouting({ ...r, torrentBypassEnabled: !r.torrentBypassEnabled });
  }

  async setSplitMode(mode: string): Promise<void> {
    this.resetPresenter();
    if (mode !== 'all') void this.loadApps();
    await this.updateRouting({ ...this.routing, splitTunnelMode: mode });
  }

  async loadApps(): Promise<void> {
    if (this.state.installedApps) return;
    try {
      const apps = (await this.bridge.call<InstalledApp[]>('ListInstalledApps')) ?? [];
      this.set({ installedApps: apps });
    } catch (e) {
      this.set({ installedApps: [], featureErrors: { ...this.state.featureErrors, ListInstalledApps: this.errText(e) } });
    }
  }

  // Installed apps merged with the stored paths, sorted by name.
  splitApps(): InstalledApp[] {
    const apps = new Map<string, InstalledApp>();
    for (const a of this.state.installedApps ?? []) apps.set(a.path.toLowerCase(), a);
    for (const p of this.routing.splitTunnelApps ?? []) {
      if (!apps.has(p)) apps.set(p, { name: p.split(/[\\/]/).pop() || p, path: p });
    }
    return [...apps.values()].sort((a, b) => a.name.toLowerCase().localeCompare(b.name.toLowerCase()));
  }

  async toggleSplitApp(path: string): Promise<void> {
    this.resetPresenter();
    const p = path.toLowerCase();
    const list = this.routing.splitTunnelApps ?? [];
    const next = list.includes(p) ? list.filter((x) => x !== p) : [...list, p];
    await this.updateRouting({ ...this.routing, splitTunnelApps: next });
  }

  async pickSplitApp(): Promise<void> {
    this.resetPresenter();
    try {
      const a = await this.bridge.call<InstalledApp | null>('PickSplitApp', this.t('splitPickTitle'), this.t('splitPickFilter'));
      if (a?.path) {
        const p = a.path.toLowerCase();
        if (!(this.routing.splitTunnelApps ?? []).includes(p)) await this.toggleSplitApp(p);
      }
    } catch (e) {
      this.showError(this.errText(e));
    }
  }

  // ---- settings outside the profile ----

  // Shows the new value at once, stores it, and reads the stored one back when that fails.
  private async setPref<K extends keyof UIState>(key: K, value: UIState[K], setter: string, arg: unknown, getter: string,
    read: (v: unknown) => UIState[K]): Promise<void> {
    this.set({ [key]: value, settingsError: '' } as Partial<UIState>);
    try {
      await this.bridge.call(setter, arg);
    } catch (e) {
      this.set({ settingsError: this.errText(e) });
      await this.readOne(getter, key, read);
    }
  }

  setCloseToTray(on: boolean): Promise<void> {
    const v = on ? 'tray' : 'quit';
    return this.setPref('closeBehavior', v, 'SetCloseBehavior', v, 'GetCloseBehavior', (x) => String(x ?? 'tray'));
  }
  setKillSwitch(on: boolean): Promise<void> {
    return this.setPref('killSwitch', on, 'SetKillSwitch', on, 'GetKillSwitch', (x) => !!x);
  }
  setAllowLAN(on: boolean): Promise<void> {
    return this.setPref('allowLAN', on, 'SetAllowLAN', on, 'GetAllowLAN', (x) => !!x);
  }
  setAutostart(on: boolean): Promise<void> {
    return this.setPref('autostart', on, 'SetAutostart', on, 'GetAutostart', (x) => !!x);
  }

  async setMode(mode: string): Promise<void> {
    if (this.busy || mode === this.state.mode) return;
    this.set({ mode, settingsError: '' });
    try {
      await this.bridge.call('SetConnectionMode', mode);
    } catch (e) {
      const text = this.errText(e);
      await this.readOne('GetConnectionMode', 'mode', (v) => String(v ?? 'vpn'));
      this.set({ settingsError: this.t(text.startsWith('connection-mode-busy:') ? 'connectionModeLocked' : 'connectionModeSaveFailed') });
    }
    await this.readProxy();
  }

  setLang(lang: Lang): void {
    try {
      this.env.storage?.setItem(languageStorageKey, lang);
    } catch {
      // a page without storage keeps the choice for this run
    }
    this.set({ lang });
  }

  // ---- sections ----

  enter(section: Section): void {
    this.set({ section, transportMenu: false });
    if (this.supportTimer) clearInterval(this.supportTimer);
    this.supportTimer = null;
    if (section === 'news') void this.loadNews();
    if (section === 'settings') void this.loadDiagnostics();
    if (section === 'support') {
      void this.loadSupport(false);
      this.supportTimer = setInterval(() => void this.loadSupport(true), timing.supportPoll);
    }
  }

  async loadNews(): Promise<void> {
    const id = this.state.current?.id;
    if (!id) return;
    this.set({ newsError: '' });
    try {
      this.set({ news: (await this.bridge.call<NewsItem[]>('FetchNews', id)) ?? [] });
    } catch (e) {
      this.set({ newsError: this.errText(e) });
    }
  }

  async loadSupport(quiet: boolean): Promise<void> {
    const id = this.state.current?.id;
    if (!id) return;
    try {
      const messages = (await this.bridge.call<SupportMessage[]>('FetchSupportMessages', id)) ?? [];
      this.set({ messages, supportError: '' });
    } catch (e) {
      if (!quiet) this.set({ supportError: this.errText(e) });
    }
  }

  async sendSupport(): Promise<void> {
    const s = this.state;
    const id = s.current?.id;
    if (!id || (!s.supportDraft.trim() && !s.attachment)) return;
    this.set({ sending: true, supportError: '' });
    try {
      const req: Record<string, unknown> = { profileId: id, text: s.supportDraft.trim() };
      if (s.attachment) req.attachment = s.attachment;
      const messages = await this.bridge.call<SupportMessage[]>('SendSupportMessage', req);
      this.set({ messages: messages ?? [], supportDraft: '', attachment: null });
    } catch (e) {
      this.set({ supportError: this.errText(e) });
    } finally {
      this.set({ sending: false });
    }
  }

  async loadDiagnostics(reset = false): Promise<void> {
    try {
      const text = await this.bridge.call<string>(reset ? 'ResetTunnelDiagnostics' : 'TunnelDiagnostics');
      this.set({ diagnostics: String(text ?? ''), diagnosticsError: '' });
    } catch (e) {
      this.set({ diagnosticsError: this.errText(e) });
    }
  }

  diagnosticsLines(): string[] {
    return this.state.diagnostics.split('\n').filter((l) => l.trim()).slice(-timing.diagnosticsLines);
  }

  async copy(what: string, text: string): Promise<void> {
    try {
      await this.env.clipboard?.writeText(text);
      this.set({ copied: what });
      setTimeout(() => this.state.copied === what && this.set({ copied: '' }), timing.copiedTime);
    } catch (e) {
      this.set({ settingsError: this.errText(e) });
    }
  }

  openURL(url: string): void {
    this.bridge.call('ShellOpenURL', url).catch((e) => this.showError(this.errText(e)));
  }
  // A frameless window moves when the native shell drags it (WebKitGTK has no drag regions).
  startDrag(): void {
    this.bridge.call('ShellStartDrag').catch(() => {});
  }
  minimise(): void {
    this.bridge.call('ShellMinimise').catch(() => {});
  }
  quit(): void {
    this.bridge.call('ShellQuit').catch(() => {});
  }

  // ---- update ----

  private async autoUpdateCheck(): Promise<void> {
    try {
      const u = await this.bridge.call<WindowsUpdate | null>('CheckWindowsUpdateAuto');
      if (u) this.set({ update: u, dialog: 'update' });
    } catch {
      // the automatic check is silent
    }
  }

  async checkUpdate(): Promise<void> {
    this.set({ updateChecking: true, updateNone: false, updateError: '' });
    try {
      const u = await this.bridge.call<WindowsUpdate | null>('CheckWindowsUpdate');
      if (u) this.set({ update: u, dialog: 'update' });
      else this.set({ updateNone: true });
    } catch (e) {
      this.set({ updateError: this.errText(e) });
    } finally {
      this.set({ updateChecking: false });
    }
  }

  async startUpdate(): Promise<void> {
    this.set({ updateError: '' });
    try {
      await this.bridge.call('StartWindowsUpdate');
    } catch (e) {
      this.set({ updatePhase: 'idle', updateError: this.errText(e) });
    }
  }

  // ---- dialogs and profiles ----

  openDialog(d: Dialog): void {
    this.set({ dialog: d, pendingDelete: '', transportMenu: false });
    if (this.pingTimer) clearInterval(this.pingTimer);
    this.pingTimer = null;
    if (d === 'nodes') {
      void this.refreshPings();
      this.pingTimer = setInterval(() => void this.refreshPings(), timing.pingPeriod);
    }
  }
  closeDialog(): void {
    if (this.state.dialog === 'update' && !this.updateClosable()) return;
    // A cancelled add or edit leaves the fields of the current profile as they were.
    const cur = this.state.current;
    if (this.state.dialog === 'add' && cur) this.set({ server: cur.server ?? '', token: tokenOf(cur) });
    this.openDialog(null);
  }
  updateClosable(): boolean {
    return this.state.updatePhase === 'idle' && !this.state.update?.force_update;
  }

  async refreshPings(): Promise<void> {
    const id = this.state.current?.id;
    if (!id) return;
    try {
      this.set({ pings: (await this.bridge.call<Record<string, PingResult>>('PingNodes', id)) ?? {} });
    } catch {
      // pings fail silently
    }
  }

  openAdd(): void {
    this.openDialog('add');
    this.set({ editing: false, addError: '', server: '', token: '' });
  }
  openEdit(p: Profile): void {
    this.openDialog('add');
    this.set({ editing: true, addError: '', server: p.server ?? '', token: tokenOf(p) });
  }

  async pasteLink(): Promise<void> {
    try {
      const text = (await this.env.clipboard?.readText()) ?? '';
      const { server, token } = parsePastedLink(text);
      this.set({ server, token, addError: '' });
    } catch (e) {
      this.set({ addError: this.errText(e) });
    }
  }

  async saveAdd(): Promise<void> {
    if (!this.state.server.trim() || !this.state.token.trim()) {
      this.set({ addError: this.t('serverAndTokenRequired') });
      return;
    }
    await this.saveFields(true);
  }

  private async saveFields(fromDialog: boolean): Promise<void> {
    this.set({ addBusy: true, addError: '' });
    try {
      const r = await this.bridge.call<{ profile: Profile; was_duplicate: boolean } | null>('SaveProfile', {
        server: this.state.server.trim(), secretKey: this.state.token.trim(),
      });
      if (!r) {
        this.set({ addError: this.t('clientStarting') });
        return;
      }
      this.makeCurrent(r.profile);
      if (r.was_duplicate) this.showNotice(this.t('profileAlreadyAdded'));
      if (fromDialog || this.state.dialog === 'add') this.openDialog(null);
    } catch (e) {
      const text = this.errText(e);
      if (fromDialog || this.state.dialog === 'add') this.set({ addError: text });
      else this.showError(text);
    } finally {
      this.set({ addBusy: false });
    }
  }

  async switchProfile(p: Profile): Promise<void> {
    if (this.state.status !== 'disconnected') {
      const wait = this.waitDisconnected(timing.switchWait);
      this.set({ status: 'disconnecting' });
      await this.bridge.call('Disconnect').catch(() => {});
      await wait.done;
      this.clearStats();
    }
    this.makeCurrent(p);
    this.openDialog(null);
    void this.refresh();
  }

  async deleteProfile(p: Profile): Promise<void> {
    if (this.state.pendingDelete !== p.id) {
      this.set({ pendingDelete: p.id });
      return;
    }
    this.set({ pendingDelete: '' });
    try {
      await this.bridge.call('DeleteProfile', p.id);
    } catch (e) {
      this.showError(this.errText(e));
      return;
    }
    const rest = this.state.profiles.filter((x) => x.id !== p.id);
    this.set({ profiles: rest });
    if (this.state.current?.id === p.id) {
      if (rest.length > 0) this.makeCurrent(rest[0]);
      else this.set({ current: undefined, server: '', token: '', choice: '', dnsText: '' });
    }
  }

  // ---- the tray mirror ----

  private mirrorTray(): void {
    const s = this.state;
    const items = trayItems(s.current, s.choice, this.pref, s.onWiFi, this.t('autoNode'));
    const busy = this.busy;
    const key = JSON.stringify([busy, items]);
    if (key === this.lastTray) return;
    this.lastTray = key;
    this.bridge.call('SetTrayMenu', busy, items).catch(() => {});
  }

  // Nodes for the dialog: filtered by the typed text, optionally by ping.
  dialogNodes() {
    const s = this.state;
    const q = s.nodeFilter.trim().toLowerCase();
    let list = nodesOf(s.current).filter((n) => !q || `${n.name ?? ''} ${n.id} ${n.host ?? ''}`.toLowerCase().includes(q));
    if (s.nodeSort === 'ping') {
      const ms = (n: { id: string }) => (s.pings[n.id]?.ok ? s.pings[n.id].ms : Infinity);
      list = [...list].sort((a, b) => ms(a) - ms(b));
    }
    return list;
  }

  lastRates() {
    return this.lastDownUp;
  }
}
