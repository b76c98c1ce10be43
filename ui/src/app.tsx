// The screens: title bar, five sections, the bottom navigation and four dialogs.
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useReducer, useRef } from 'preact/hooks';
import type { Controller } from './controller';
import { minimiseLabel, type Key } from './i18n';
import { Icon } from './icons';
import {
  balanceText, choiceCanSplit, findNode, formatBytes, formatDate, formatRate, formatTimer, htmlToText,
  linkParts, newsDate, nodeCanSplit, notesList, providerRulesOn, supportSender, supportText, tariffText, transportLabel,
  transportMenu,
} from './logic';
import type { Node, Section } from './types';

type P = { c: Controller };

function useController(c: Controller) {
  const [, tick] = useReducer((n: number, _: number) => n + 1, 0);
  useEffect(() => c.subscribe(() => tick(0)), [c]);
  return c.state;
}

const sections: { id: Section; key: Key; icon: () => preact.JSX.Element }[] = [
  { id: 'home', key: 'home', icon: Icon.home },
  { id: 'access', key: 'access', icon: Icon.key },
  { id: 'news', key: 'news', icon: Icon.news },
  { id: 'support', key: 'help', icon: Icon.chat },
  { id: 'settings', key: 'settings', icon: Icon.gear },
];

export function App({ c }: P) {
  const s = useController(c);
  const t = c.t;
  const title = sections.find((x) => x.id === s.section)!;
  useEffect(() => {
    document.documentElement.lang = s.lang;
  }, [s.lang]);
  return (
    <div class="app" data-status={s.status}>
      <div class="titlebar">
        <div class="drag" onMouseDown={(e) => e.button === 0 && c.startDrag()} />
        <button class="icon-btn" aria-label={minimiseLabel[s.lang]} onClick={() => c.minimise()}><Icon.min /></button>
        <button class="icon-btn" aria-label={t('close')} onClick={() => c.quit()}><Icon.x /></button>
      </div>
      <header class="header">
        <div class="brand"><span class="logo" aria-hidden="true" />Ostrell<span class="version">{s.version}</span></div>
        {s.section !== 'home' && <h1 class="section-title">{t(title.key)}</h1>}
      </header>
      <main class="content" id="content">
        {s.section === 'home' && <Home c={c} />}
        {s.section === 'access' && <Access c={c} />}
        {s.section === 'news' && <News c={c} />}
        {s.section === 'support' && <Help c={c} />}
        {s.section === 'settings' && <Settings c={c} />}
      </main>
      <nav class="nav" aria-label={t('options')}>
        {sections.map((x) => (
          <button class={'nav-btn' + (s.section === x.id ? ' active' : '')} aria-current={s.section === x.id ? 'page' : undefined} onClick={() => c.enter(x.id)}>
            <x.icon />
            <span>{t(x.key)}</span>
          </button>
        ))}
      </nav>
      {s.dialog === 'profiles' && <ProfilesDialog c={c} />}
      {s.dialog === 'add' && <AddDialog c={c} />}
      {s.dialog === 'nodes' && <NodesDialog c={c} />}
      {s.dialog === 'update' && s.update && <UpdateDialog c={c} />}
    </div>
  );
}

// ---- home ----

function powerLabel(c: Controller): string {
  switch (c.state.status) {
    case 'connecting':
    case 'disconnecting':
      return c.t('wait');
    case 'reconnecting':
    case 'waiting':
      return c.t('reconnecting');
    case 'connected':
      return c.t('stop');
    default:
      return c.t('start');
  }
}

function Home({ c }: P) {
  const s = c.state;
  const t = c.t;
  const cur = s.current;
  const elapsed = s.timerStart !== null ? Date.now() - s.timerStart : 0;
  const tr = s.status === 'connected' && s.transport ? s.transport : c.pref;
  const node = s.choice ? findNode(cur, s.choice) : undefined;
  const network = s.stats.ipv6 ? 'IPv6' : s.status === 'connected' ? 'IPv4' : t('noData');
  return (
    <div class="home">
      <button class="card profile-card" onClick={() => c.openDialog('profiles')} aria-label={`${t('profiles')}: ${cur?.username || cur?.server || t('serverNotSelected')}`}>
        <span class="avatar" aria-hidden="true">{(cur?.username || cur?.server || '?').slice(0, 1).toUpperCase()}</span>
        <span class="card-text">
          <span class="card-title">{cur?.username?.trim() || cur?.server || s.server || t('serverNotSelected')}</span>
          <span class="card-sub">{cur?.service_name?.trim() || cur?.server || t('gateway')}</span>
        </span>
        <Icon.chevron />
      </button>
      <div class="power-wrap">
        <button class="power" data-state={s.status} onClick={() => void c.toggle()} aria-live="polite">
          <span class="ring" aria-hidden="true" />
          <Icon.power />
          <span class="power-label">{powerLabel(c).toUpperCase()}</span>
        </button>
      </div>
      <p class="line error" role="alert">{s.errorSection === 'home' ? s.error : ''}</p>
      <p class="line notice" role="status">{s.notice}</p>
      <div class="strip">
        <div class="cell"><span class="cell-k">{t('connectionTimer')}</span><span class="cell-v num" data-testid="timer">{formatTimer(elapsed)}</span></div>
        <div class="cell"><span class="cell-k">{t('downloaded')}</span><span class="cell-v num">{formatBytes(s.stats.download, s.lang)}</span></div>
        <div class="cell"><span class="cell-k">{t('uploaded')}</span><span class="cell-v num">{formatBytes(s.stats.upload, s.lang)}</span></div>
        <div class="cell menu-anchor">
          <button class="cell-btn" aria-haspopup="menu" aria-expanded={s.transportMenu} onClick={() => c.set({ transportMenu: !s.transportMenu })}>
            <span class="cell-k">{t('protocol')}</span><span class="cell-v" data-testid="transport">{transportLabel(tr, t)}</span>
          </button>
          {s.transportMenu && <TransportMenu c={c} />}
        </div>
      </div>
      {s.status === 'connected' && <Graph c={c} />}
      <button class="card node-card" onClick={() => c.openDialog('nodes')}>
        <span class="card-text">
          <span class="card-k">{t('node')}</span>
          <span class="card-title">{!s.choice ? t('autoNode') : node ? node.name || node.id : `${s.choice} · ${t('unavailableNode')}`}</span>
          {node && <span class="card-sub">{node.host}:{node.control_port}</span>}
        </span>
        <Icon.chevron />
      </button>
      <div class="strip small">
        <div class="cell"><span class="cell-k">{t('expires')}</span><span class="cell-v">{formatDate(cur?.expires_at) || t('noData')}</span></div>
        <div class="cell"><span class="cell-k">{t('traffic')}</span><span class="cell-v">{trafficText(c, false)}</span></div>
        <div class="cell"><span class="cell-k">{t('network')}</span><span class="cell-v">{network}</span></div>
        <div class="cell"><span class="cell-k">{t('devices')}</span><span class="cell-v">{devicesText(c)}</span></div>
      </div>
    </div>
  );
}

function trafficText(c: Controller, long = true): string {
  const p = c.state.current;
  if (!p) return c.t('noData');
  if (!p.traffic_limit_bytes) return c.t('unlimited');
  const left = formatBytes(p.traffic_remaining_bytes ?? 0, c.state.lang);
  return long ? `${left} ${c.t('remaining')}` : left;
}

function devicesText(c: Controller): string {
  const p = c.state.current;
  if (!p) return c.t('noData');
  const used = p.registered_devices ?? p.active_sessions ?? 0;
  return p.max_connections ? `${used}/${p.max_connections}` : String(used);
}

function TransportMenu({ c }: P) {
  const s = c.state;
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    ref.current?.querySelector<HTMLButtonElement>('[role=menuitemradio]:not([disabled])')?.focus();
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && c.set({ transportMenu: false });
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);
  return (
    <div class="menu" role="menu" ref={ref}>
      {transportMenu(s.current, s.choice, s.onWiFi, c.t).map((m) => (
        <button role="menuitemradio" aria-checked={m.value === c.pref} disabled={m.disabled} title={m.hint || undefined} onClick={() => void c.chooseTransport(m.value)}>
          <span>{m.label}</span>
          {m.hint && <small class="hint">{m.hint}</small>}
        </button>
      ))}
    </div>
  );
}

// The last minute of throughput, down and up, on a canvas.
function Graph({ c }: P) {
  const ref = useRef<HTMLCanvasElement>(null);
  const s = c.state;
  useLayoutEffect(() => {
    const cv = ref.current;
    if (!cv) return;
    const dpr = window.devicePixelRatio || 1;
    const w = cv.clientWidth, h = cv.clientHeight;
    cv.width = Math.round(w * dpr);
    cv.height = Math.round(h * dpr);
    const g = cv.getContext('2d');
    if (!g) return;
    g.scale(dpr, dpr);
    g.clearRect(0, 0, w, h);
    const pts = s.graph;
    const max = Math.max(1024, ...pts.map((p) => Math.max(p.down, p.up)));
    const x = (i: number) => (w * (60 - pts.length + i)) / 59;
    const y = (v: number) => h - 4 - ((h - 8) * v) / max;
    const line = (pick: (p: { down: number; up: number }) => number, color: string, fill: string) => {
      if (pts.length === 0) return;
      g.beginPath();
      pts.forEach((p, i) => (i === 0 ? g.moveTo(x(i), y(pick(p))) : g.lineTo(x(i), y(pick(p)))));
      g.strokeStyle = color;
      g.lineWidth = 1.5;
      g.stroke();
      g.lineTo(x(pts.length - 1), h);
      g.lineTo(x(0), h);
      g.closePath();
      g.fillStyle = fill;
      g.fill();
    };
    line((p) => p.down, '#3ddc97', 'rgba(61,220,151,0.12)');
    line((p) => p.up, '#7aa2ff', 'rgba(122,162,255,0.10)');
  }, [s.graph]);
  const last = s.graph[s.graph.length - 1] ?? { down: 0, up: 0 };
  const label = `${c.t('downloaded')} ${formatRate(last.down, s.lang)}, ${c.t('uploaded')} ${formatRate(last.up, s.lang)}`;
  return (
    <figure class="graph">
      <canvas ref={ref} role="img" aria-label={label} data-points={s.graph.length} data-max={Math.max(0, ...s.graph.map((p) => Math.max(p.down, p.up)))} />
      <figcaption>
        <span class="down num">↓ {formatRate(last.down, s.lang)}</span>
        <span class="up num">↑ {formatRate(last.up, s.lang)}</span>
        <span class="span">60 {s.lang === 'ru' ? 'с' : 's'}</span>
      </figcaption>
    </figure>
  );
}

// ---- access ----

function Access({ c }: P) {
  const s = c.state;
  const t = c.t;
  const p = s.current;
  return (
    <div class="stack">
      <div class="rows card">
        <Row k={t('expires')} v={formatDate(p?.expires_at) || t('noData')} />
        <Row k={t('traffic')} v={trafficText(c)} />
        <Row k={t('devices')} v={devicesText(c)} />
      </div>
      {p?.subscription_url && (
        <div class="rows card">
          <Row k={t('yourTariff')} v={tariffText(p, t) || t('noData')} />
          <Row k={t('referralBalance')} v={balanceText(p.referral_balance)} />
          {p.personal_promo_code && <Row k={t('personalPromo')} v={p.personal_promo_code} />}
          <div class="btn-row">
            {p.referral_link && <button class="btn" onClick={() => void c.copy('link', p.referral_link!)}>{s.copied === 'link' ? t('copied') : t('copyFriendLink')}</button>}
            {p.personal_promo_code && <button class="btn" onClick={() => void c.copy('promo', p.personal_promo_code!)}>{s.copied === 'promo' ? t('copied') : t('copyPromoCode')}</button>}
          </div>
          <button class="btn primary wide" onClick={() => c.openURL(p.subscription_url!)}>{t('changeAccess')}</button>
          <p class="hint">{t('changeAccessHint')}</p>
        </div>
      )}
      <button class="card rows hwid" onClick={() => void c.copy('hwid', s.hwid)}>
        <Row k={t('deviceHWID')} v={s.copied === 'hwid' ? t('copied') : <span translate={false}>{s.hwid || t('noData')}</span>} />
      </button>
      <p class="line error" role="alert">{s.errorSection === 'access' ? s.error : ''}</p>
    </div>
  );
}

function Row({ k, v }: { k: string; v: ComponentChildren }) {
  return <div class="row"><span class="row-k">{k}</span><span class="row-v">{v}</span></div>;
}

// ---- news ----

function News({ c }: P) {
  const s = c.state;
  const t = c.t;
  if (!s.current) return <p class="empty">{t('addProfileForNews')}</p>;
  return (
    <div class="stack">
      <p class="line error" role="alert">{s.newsError}</p>
      {s.news === null ? !s.newsError && <p class="empty">{t('loading')}</p> : s.news.length === 0 ? <p class="empty">{t('noServiceNews')}</p> : (
        s.news.map((n) => (
          <article class="card news">
            <h2>{n.title}</h2>
            <time>{newsDate(n)}</time>
            <p>{htmlToText(n.body_html)}</p>
          </article>
        ))
      )}
    </div>
  );
}

// ---- help ----

function Help({ c }: P) {
  const s = c.state;
  const t = c.t;
  const list = useRef<HTMLDivElement>(null);
  const msgs = s.messages ?? [];
  const shown = msgs.slice(-s.visibleMessages);
  useLayoutEffect(() => {
    if (list.current) list.current.scrollTop = list.current.scrollHeight;
  }, [msgs.length]);
  if (!s.current) return <p class="empty">{t('addProfileToMessageSupport')}</p>;
  const pick = (f: File | null | undefined) => {
    if (!f || !f.type.startsWith('image/')) return;
    const r = new FileReader();
    r.onload = () => c.set({ attachment: { name: f.name || 'support.bin', mime: f.type || 'application/octet-stream', data: String(r.result) } });
    r.readAsDataURL(f);
  };
  const stamp = (iso?: string) => {
    if (!iso) return '';
    const d = new Date(iso);
    if (isNaN(d.getTime())) return '';
    return d.toLocaleString(s.lang === 'ru' ? 'ru-RU' : 'en-GB', { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
  };
  return (
    <div class="chat">
      <div class="messages" ref={list} aria-live="polite">
        {s.messages === null && !s.supportError && <p class="empty">{t('loading')}</p>}
        {s.messages !== null && msgs.length === 0 && <p class="empty">{t('noMessagesYet')}</p>}
        {msgs.length > shown.length && <button class="btn ghost" onClick={() => c.set({ visibleMessages: s.visibleMessages + 15 })}>{t('showOlderMessages')}</button>}
        {shown.map((m) => {
          const who = supportSender(m);
          const label = who === 'you' ? t('you') : who === 'ai' ? t('aiSupportSender') : t('operatorSender');
          const when = stamp(m.created_at);
          return (
            <div class={'bubble ' + (who === 'you' ? 'mine' : 'theirs')}>
              <span class="who">{when ? `${label} · ${when}` : label}</span>
              <p>{linkParts(supportText(m)).map((part) => part.href ? <a href={part.href} onClick={(e) => { e.preventDefault(); c.openURL(part.href!); }}>{part.text}</a> : part.text)}</p>
              {m.attachment_name && <span class="file">{t('attachment')}: {m.attachment_name}</span>}
            </div>
          );
        })}
      </div>
      <p class="line error" role="alert">{s.supportError}</p>
      {s.attachment && (
        <div class="attachment">
          <span>{t('attachment')}: {s.attachment.name}</span>
          <button class="icon-btn" aria-label={t('removeAttachment')} onClick={() => c.set({ attachment: null })}><Icon.x /></button>
        </div>
      )}
      <form class="composer" onSubmit={(e) => { e.preventDefault(); void c.sendSupport(); }}>
        <label class="icon-btn file-pick" aria-label={t('attachFile')}>
          <Icon.clip />
          <input type="file" accept="image/*" class="sr-only" aria-label={t('attachFile')} onChange={(e) => pick((e.target as HTMLInputElement).files?.[0])} />
        </label>
        <textarea aria-label={t('message')} placeholder={t('message')} value={s.supportDraft} rows={1}
          onInput={(e) => c.set({ supportDraft: (e.target as HTMLTextAreaElement).value })}
          onPaste={(e) => {
            const f = [...(e.clipboardData?.files ?? [])].find((x) => x.type.startsWith('image/'));
            if (f) pick(f);
          }} />
        <button class="icon-btn send" type="submit" aria-label={t('send')} disabled={s.sending || (!s.supportDraft.trim() && !s.attachment)}><Icon.send /></button>
      </form>
    </div>
  );
}

// ---- settings ----

function Toggle({ label, hint, on, disabled, onChange, t }: { label: string; hint?: string; on: boolean; disabled?: boolean; onChange: (v: boolean) => void; t: Controller['t'] }) {
  return (
    <div class="toggle-row">
      <span class="toggle-text">
        <span>{label}</span>
        {hint && <small class="hint">{hint}</small>}
      </span>
      <button role="switch" aria-checked={on} aria-label={label} class="switch" disabled={disabled} onClick={() => onChange(!on)}>
        <span class="switch-label">{on ? t('on') : t('off')}</span>
      </button>
    </div>
  );
}

function vpnStatusText(c: Controller): string {
  switch (c.state.status) {
    case 'connected': return c.t('on');
    case 'connecting': return c.t('connecting');
    case 'reconnecting':
    case 'waiting': return c.t('reconnecting');
    case 'disconnecting': return c.t('wait');
    default: return c.t('off');
  }
}

function Settings({ c }: P) {
  const s = c.state;
  const t = c.t;
  const r = c.routing;
  const locked = s.status !== 'disconnected' || s.switching;
  const proxyMode = s.mode === 'proxy';
  const addr = s.stats.ipv6 ? [t('personalIPv6'), s.stats.ipv6] : s.stats.serverIp ? [t('serverIPv4'), s.stats.serverIp] : s.stats.localIp ? [t('ipAddress'), s.stats.localIp] : null;
  const elapsed = s.timerStart !== null ? Date.now() - s.timerStart : 0;
  const fe = s.featureErrors;
  const lines = c.diagnosticsLines();
  return (
    <div class="stack settings">
      <section class="card rows" aria-label={t('vpnStatus')}>
        <Row k={t('vpnStatus')} v={<span class={'pill ' + s.status}>{vpnStatusText(c)}</span>} />
        <Row k={t('activeProtocol')} v={transportLabel(s.status === 'connected' && s.transport ? s.transport : c.pref, t)} />
        <Row k={t('connectionTimer')} v={<span class="num">{formatTimer(elapsed)}</span>} />
        <Row k={t('localIP')} v={s.stats.localIp || t('noData')} />
        {addr ? <Row k={addr[0]} v={addr[1]} /> : <Row k={t('ipAddress')} v={t('notConnected')} />}
      </section>
      <p class="line error" role="alert">{(s.errorSection === 'settings' ? s.error : '') || s.settingsError}</p>

      <section class="card" aria-labelledby="mode-title">
        <h2 id="mode-title">{t('connectionModeTitle')}</h2>
        <div class="segmented" role="radiogroup" aria-labelledby="mode-title">
          {(['vpn', 'proxy'] as const).map((m) => (
            <button role="radio" aria-checked={s.mode === m} disabled={locked} onClick={() => void c.setMode(m)}>{m === 'vpn' ? t('connectionModeVPN') : t('connectionModeProxy')}</button>
          ))}
        </div>
        {locked && <small class="hint">{t('connectionModeLocked')}</small>}
        {proxyMode && (
          <div class="proxy">
            {s.proxy?.address && (
              <div class="row"><span class="row-k">{t('proxyAddress')}</span>
                <span class="row-v">{s.proxy.address}
                  <button class="icon-btn" aria-label={t('copyProxyAddress')} onClick={() => void c.copy('proxy', s.proxy!.address!)}><Icon.copy /></button>
                </span>
              </div>
            )}
            {s.copied === 'proxy' && <small class="hint">{t('copied')}</small>}
            <small class="hint">{t('proxyWorksHint')}</small>
            {s.proxy?.active && !s.proxy.system_proxy && <small class="hint warn">{t('proxyNotSystem')}</small>}
            {fe.GetProxyStatus && <small class="hint warn">{fe.GetProxyStatus}</small>}
          </div>
        )}
      </section>

      <section class="card" aria-labelledby="lang-title">
        <h2 id="lang-title">{t('appLanguage')}</h2>
        <div class="segmented" role="radiogroup" aria-labelledby="lang-title">
          <button role="radio" aria-checked={s.lang === 'en'} lang="en" onClick={() => c.setLang('en')}>{t('english')}</button>
          <button role="radio" aria-checked={s.lang === 'ru'} lang="ru" onClick={() => c.setLang('ru')}>{t('russian')}</button>
        </div>
      </section>

      <section class="card" aria-labelledby="tunnel-title">
        <h2 id="tunnel-title">{t('tunnelSettings')}</h2>
        <Toggle t={t} label={t('providerRules')} on={providerRulesOn(r)} disabled={locked || !s.current} onChange={() => void c.toggleProviderRules()} />
        <Toggle t={t} label={t('autoReconnect')} on={r.autoReconnectEnabled} disabled={!s.current} onChange={() => void c.toggleAutoReconnect()} />
        {!proxyMode && <Toggle t={t} label={t('killSwitchTitle')} hint={t('killSwitchHint')} on={s.killSwitch} onChange={(v) => void c.setKillSwitch(v)} />}
        {!proxyMode && s.killSwitch && <Toggle t={t} label={t('allowLANTitle')} hint={t('allowLANHint')} on={s.allowLAN} onChange={(v) => void c.setAllowLAN(v)} />}
        {!proxyMode && <Toggle t={t} label={t('torrentBypass')} hint={t('torrentBypassHint')} on={r.torrentBypassEnabled} disabled={locked || !s.current} onChange={() => void c.toggleTorrent()} />}
        <div class="toggle-row">
          <span class="toggle-text" id="transport-label">{t('transport')}</span>
          <select aria-labelledby="transport-label" value={c.pref} onChange={(e) => void c.chooseTransport((e.target as HTMLSelectElement).value)} disabled={!s.current}>
            {transportMenu(s.current, s.choice, s.onWiFi, t).map((m) => <option value={m.value} disabled={m.disabled} title={m.hint}>{m.label}</option>)}
          </select>
        </div>
        <Toggle t={t} label={t('closeBehaviorTitle')} hint={t('closeToTrayHint')} on={s.closeBehavior !== 'quit'} onChange={(v) => void c.setCloseToTray(v)} />
        <Toggle t={t} label={t('autostartTitle')} hint={fe.GetAutostart ?? (s.autostart ? t('autostartOn') : t('autostartOff'))} on={s.autostart} onChange={(v) => void c.setAutostart(v)} />
      </section>

      {!proxyMode && (
        <section class="card" aria-labelledby="split-title">
          <h2 id="split-title">{t('splitTitle')}</h2>
          <p class="hint">{t('splitDesc')}</p>
          <div class="segmented three" role="radiogroup" aria-labelledby="split-title">
            {(['all', 'selected', 'excluded'] as const).map((m) => (
              <button role="radio" aria-checked={r.splitTunnelMode === m} disabled={!s.current} onClick={() => void c.setSplitMode(m)}>
                {t(m === 'all' ? 'splitAll' : m === 'selected' ? 'splitSelected' : 'splitExcluded')}
              </button>
            ))}
          </div>
          {r.splitTunnelMode !== 'all' && <SplitApps c={c} />}
          <small class="hint">{t('splitNotYetActive')}</small>
        </section>
      )}

      <section class="card" aria-labelledby="diag-title">
        <h2 id="diag-title">{t('diagnostics')}</h2>
        <p class="hint">{t('diagnosticsDescription')}</p>
        <div class="btn-row">
          <button class="btn" onClick={() => void c.loadDiagnostics()}>{t('refreshDiagnostics')}</button>
          <button class="btn" onClick={() => void c.copy('diag', lines.join('\n'))}>{s.copied === 'diag' ? t('copied') : t('copyDiagnostics')}</button>
          <button class="btn" onClick={() => void c.loadDiagnostics(true)}>{t('clearDiagnostics')}</button>
        </div>
        <p class="line error" role="alert">{s.diagnosticsError}</p>
        <pre class="log" translate={false} tabIndex={0} aria-label={t('diagnostics')}>{lines.length ? lines.join('\n') : t('logIsEmpty')}</pre>
      </section>

      <section class="card" aria-labelledby="update-title">
        <h2 id="update-title">{t('appUpdate')}</h2>
        <p class="hint">{t('updateDescription')}</p>
        <button class="btn" disabled={s.updateChecking} onClick={() => void c.checkUpdate()}>{s.updateChecking ? t('checkingUpdate') : t('checkUpdate')}</button>
        {s.updateNone && <p class="hint">{t('currentVersionInstalled')}</p>}
        <p class="line error" role="alert">{s.dialog ? '' : s.updateError}</p>
      </section>
    </div>
  );
}

function SplitApps({ c }: P) {
  const s = c.state;
  const t = c.t;
  const chosen = new Set(c.routing.splitTunnelApps ?? []);
  const apps = c.splitApps();
  return (
    <div class="apps">
      <small class="hint">{t(c.routing.splitTunnelMode === 'selected' ? 'splitSelectedHint' : 'splitExcludedHint')}</small>
      {s.installedApps === null ? <p class="hint">{t('splitLoading')}</p> : apps.length === 0 ? <p class="hint">{s.featureErrors.ListInstalledApps ?? t('splitNoApps')}</p> : (
        <ul>
          {apps.map((a) => (
            <li><label><input type="checkbox" checked={chosen.has(a.path.toLowerCase())} onChange={() => void c.toggleSplitApp(a.path)} />{a.name}</label></li>
          ))}
        </ul>
      )}
      <button class="btn ghost" onClick={() => void c.pickSplitApp()}>{t('splitAddManual')}</button>
    </div>
  );
}

// ---- dialogs ----

const focusable = 'input, button:not([disabled]), select, textarea, a[href], [tabindex]:not([tabindex="-1"])';

// A modal sheet: takes the focus, keeps Tab inside, gives the focus back when it closes;
// Escape closes it wherever the focus is.
function Dialog({ c, title, children, closable = true }: P & { title: string; children: ComponentChildren; closable?: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  // Layout effects: the keys work from the first frame the dialog is on screen.
  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const focusFirst = () => {
      const root = ref.current;
      if (root && !root.contains(document.activeElement)) root.querySelector<HTMLElement>(focusable)?.focus();
    };
    focusFirst();
    const frame = requestAnimationFrame(focusFirst);
    const onKey = (e: KeyboardEvent) => {
      const root = ref.current;
      if (!root) return;
      if (e.key === 'Escape' && closable) {
        e.preventDefault();
        c.closeDialog();
        return;
      }
      if (e.key !== 'Tab') return;
      const items = [...root.querySelectorAll<HTMLElement>(focusable)];
      if (items.length === 0) return;
      const first = items[0], last = items[items.length - 1];
      const inside = root.contains(document.activeElement);
      if (!inside || (e.shiftKey && document.activeElement === first)) {
        e.preventDefault();
        (e.shiftKey ? last : first).focus();
      } else if (!e.shiftKey && document.activeElement === last) {
        e.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      cancelAnimationFrame(frame);
      document.removeEventListener('keydown', onKey);
      if (before && document.contains(before)) before.focus();
    };
  }, [closable]);
  return (
    <div class="backdrop" onClick={(e) => e.target === e.currentTarget && closable && c.closeDialog()}>
      <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="dialog-title" ref={ref}>
        <div class="dialog-head">
          <h2 id="dialog-title">{title}</h2>
          {closable && <button class="icon-btn" aria-label={c.t('close')} onClick={() => c.closeDialog()}><Icon.x /></button>}
        </div>
        {children}
      </div>
    </div>
  );
}

function ProfilesDialog({ c }: P) {
  const s = c.state;
  const t = c.t;
  return (
    <Dialog c={c} title={t('profiles')}>
      {s.profiles.length === 0 && <p class="empty">{t('noSavedProfiles')}</p>}
      <ul class="list">
        {s.profiles.map((p) => (
          <li class={'list-item' + (p.id === s.current?.id ? ' current' : '')}>
            <button class="list-main" aria-current={p.id === s.current?.id ? 'true' : undefined} onClick={() => void c.switchProfile(p)}>
              <span class="card-title">{p.username || p.server}</span>
              <span class="card-sub">{p.service_name || p.server}</span>
            </button>
            <button class="icon-btn" aria-label={`${t('editProfile')}: ${p.username || p.server}`} onClick={() => c.openEdit(p)}><Icon.edit /></button>
            <button class={'icon-btn' + (s.pendingDelete === p.id ? ' danger' : '')} aria-label={`${t('deleteProfile')}: ${p.username || p.server}`} onClick={() => void c.deleteProfile(p)}>
              {s.pendingDelete === p.id ? <span class="confirm">{t('deleteProfile')}?</span> : <Icon.trash />}
            </button>
          </li>
        ))}
      </ul>
      <p class="line error" role="alert">{s.error}</p>
      <button class="btn primary wide" onClick={() => c.openAdd()}><Icon.plus /> {t('addProfile')}</button>
    </Dialog>
  );
}

function AddDialog({ c }: P) {
  const s = c.state;
  const t = c.t;
  return (
    <Dialog c={c} title={s.editing ? t('editProfile') : t('newProfile')}>
      <form class="form" onSubmit={(e) => { e.preventDefault(); void c.saveAdd(); }}>
        <button type="button" class="btn wide" onClick={() => void c.pasteLink()}>{t('pasteLink')}</button>
        <label>{t('server')}
          <input name="server" value={s.server} placeholder="server:999" autoComplete="off" spellcheck={false} onInput={(e) => c.set({ server: (e.target as HTMLInputElement).value })} />
        </label>
        <label>{t('profileToken')}
          <input name="token" value={s.token} placeholder={t('profileTokenPlaceholder')} autoComplete="off" spellcheck={false} onInput={(e) => c.set({ token: (e.target as HTMLInputElement).value })} />
        </label>
        <p class="line error" role="alert">{s.addError}</p>
        <div class="btn-row end">
          <button type="button" class="btn ghost" onClick={() => c.closeDialog()}>{t('cancel')}</button>
          <button type="submit" class="btn primary" disabled={s.addBusy}>{s.addBusy ? t('waitingConfig') : t('add')}</button>
        </div>
      </form>
    </Dialog>
  );
}

function NodesDialog({ c }: P) {
  const s = c.state;
  const t = c.t;
  const https = c.pref === 'https';
  const all = (s.current?.nodes ?? []).length;
  const nodes = c.dialogNodes();
  const meta = (n: Node) => {
    const parts = [`${n.host ?? ''}:${n.control_port ?? ''}`];
    const p = s.pings[n.id];
    if (p) parts.push(p.ok ? `${p.ms} ms` : t('noResponse'));
    if (typeof n.load_percent === 'number') parts.push(`${n.load_percent}%`);
    return parts.join(' · ');
  };
  const autoOk = !https || choiceCanSplit(s.current, '', s.onWiFi);
  return (
    <Dialog c={c} title={`${t('selectNode')} · ${all}`}>
      <div class="node-tools">
        <input type="search" aria-label={t('selectNode')} placeholder={t('nodes')} value={s.nodeFilter} onInput={(e) => c.set({ nodeFilter: (e.target as HTMLInputElement).value })} />
        <button class={'btn ghost' + (s.nodeSort === 'ping' ? ' on' : '')} aria-pressed={s.nodeSort === 'ping'} onClick={() => c.set({ nodeSort: s.nodeSort === 'ping' ? 'list' : 'ping' })}>ms ↑</button>
        <button class="icon-btn" aria-label={t('refreshPings')} onClick={() => void c.refreshPings()}><Icon.refresh /></button>
      </div>
      <ul class="list nodes" aria-label={t('nodes')}>
        <li>
          <button aria-pressed={s.choice === ''} class="node-item" disabled={!autoOk} title={autoOk ? undefined : t('splitUnavailable')} onClick={() => void c.chooseNode('')}>
            <span class="dot on" aria-hidden="true" />
            <span class="card-text"><span class="card-title">{'\u{1F310}'} {t('autoNode')}</span></span>
          </button>
        </li>
        {nodes.map((n) => {
          const ok = !https || nodeCanSplit(n, s.onWiFi);
          return (
            <li>
              <button aria-pressed={s.choice === n.id.trim()} class="node-item" disabled={!ok} title={ok ? undefined : t('splitUnavailable')} onClick={() => void c.chooseNode(n.id.trim())}>
                <span class={'dot ' + (n.online ? 'on' : 'off')} role="img" aria-label={n.online ? t('online') : t('offline')} />
                <span class="card-text">
                  <span class="card-title">{n.name || n.id}</span>
                  <span class="card-sub num">{meta(n)}</span>
                  {!ok && <small class="hint">{t('splitUnavailable')}</small>}
                </span>
              </button>
            </li>
          );
        })}
      </ul>
      {all === 0 && <p class="hint">{t('noNodes')}</p>}
    </Dialog>
  );
}

function UpdateDialog({ c }: P) {
  const s = c.state;
  const t = c.t;
  const u = s.update!;
  const closable = c.updateClosable();
  return (
    <Dialog c={c} title={`${t('updateAvailable')} · ${u.version}`} closable={closable}>
      <h3>{t('updateWhatsNew')}</h3>
      <ul class="notes">{notesList(u.notes).map((n) => <li>{n}</li>)}</ul>
      {s.updatePhase !== 'idle' && (
        <div class="progress">
          <div class="bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={s.updatePercent} aria-label={t('updateDownloading')}><span style={{ width: `${s.updatePercent}%` }} /></div>
          <span>{s.updatePhase === 'launching' ? t('updateRestarting') : `${t('updateDownloading')} ${s.updatePercent}%`}</span>
        </div>
      )}
      <p class="line error" role="alert">{s.updateError}</p>
      {u.download_page ? (
        <>
          <p class="hint">{t('updatePortableHint')}</p>
          <button class="btn primary wide" onClick={() => c.openURL(u.download_page!)}>{t('downloadUpdate')}</button>
        </>
      ) : (
        <button class="btn primary wide" disabled={s.updatePhase !== 'idle'} onClick={() => void c.startUpdate()}>{t('updateNow')}</button>
      )}
      {closable && <button class="btn ghost wide" onClick={() => c.closeDialog()}>{t('updateLater')}</button>}
    </Dialog>
  );
}

