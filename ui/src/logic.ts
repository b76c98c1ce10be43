// The page's decisions that do not need a screen: error wording, node and transport rules,
// link parsing, the tray mirror and display formats.
import type { Key, Lang } from './i18n';
import type { Node, Profile, RoutingSettings, TrayNodeItem } from './types';

export type T = (key: Key) => string;

// ---- errors ----

// The leading "code: " of an application error, or "".
export function errorCode(text: string): string {
  const m = /^([a-z][a-z0-9-]*):/.exec(text);
  return m ? m[1] : '';
}

const codeTexts: Record<string, Key> = {
  'node-unavailable': 'unavailableNode',
  'split-unavailable': 'splitUnavailable',
  'selection-changed': 'selectionChanged',
  'proxy-port-busy': 'proxyPortBusy',
  'proxy-start-failed': 'proxyStartFailed',
};

export function mapError(text: string, t: T): string {
  const raw = (text ?? '').trim();
  if (raw === '') return t('connectionError');
  const key = codeTexts[errorCode(raw)];
  if (key) return t(key);
  const lower = raw.toLowerCase();
  if (lower.includes('служба ostrell не установлена')) return t('serviceMissing');
  if (['tunnel extension', 'vpn did not start', 'connection error', 'could not start'].some((s) => lower.includes(s))) {
    return t('connectionError');
  }
  return raw;
}

// ---- nodes ----

const splitCap = 'https_split_v1';
const hasCap = (caps: string[] | undefined) => (caps ?? []).some((c) => c.trim().toLowerCase() === splitCap);

export function wifiAllows(policy: string | undefined, onWiFi: boolean): boolean {
  const p = (policy ?? '').trim().toLowerCase();
  if (p === 'wifi_only') return onWiFi;
  if (['cellular_only', 'mobile_only', 'disable', 'disabled', 'off'].includes(p)) return !onWiFi;
  return true;
}

export function nodeCanSplit(node: Node, onWiFi: boolean): boolean {
  if (!(node.host ?? '').trim() || !((node.control_port ?? 0) > 0) || !hasCap(node.server_caps)) return false;
  if (node.id.trim().startsWith('pool:')) {
    const fb = node.fallbacks ?? [];
    if (fb.length === 0) return false;
    if (!fb.every((f) => (f.host ?? '').trim() && (f.control_port ?? 0) > 0 && hasCap(f.server_caps))) return false;
  }
  return wifiAllows(node.wifi, onWiFi);
}

export const nodesOf = (p: Profile | undefined): Node[] => (p?.nodes ?? []).filter((n) => n && typeof n.id === 'string');

export function findNode(p: Profile | undefined, id: string): Node | undefined {
  return nodesOf(p).find((n) => n.id.trim() === id);
}

// Whether a choice ("" = automatic) can use Split on this network.
export function choiceCanSplit(p: Profile | undefined, nodeId: string, onWiFi: boolean): boolean {
  const nodes = nodesOf(p);
  if (nodes.length === 0) return nodeId === '' && hasCap(p?.server_caps);
  if (nodeId === '') return nodes.some((n) => nodeCanSplit(n, onWiFi));
  const n = findNode(p, nodeId);
  return !!n && nodeCanSplit(n, onWiFi);
}

// The letter code of a leading flag and the rest of the name, or null.
export function splitFlag(name: string): { code: string; rest: string } | null {
  const cps = Array.from(name);
  const ri = (c: string | undefined) => !!c && c.codePointAt(0)! >= 0x1f1e6 && c.codePointAt(0)! <= 0x1f1ff;
  if (ri(cps[0]) && ri(cps[1])) {
    const code = cps.slice(0, 2).map((c) => String.fromCharCode(c.codePointAt(0)! - 0x1f1e6 + 65)).join('');
    return { code, rest: cps.slice(2).join('').trim() };
  }
  if (cps[0] === '\u{1F3F4}') {
    let i = 1;
    let letters = '';
    while (i < cps.length) {
      const c = cps[i].codePointAt(0)!;
      if (c >= 0xe0020 && c <= 0xe007f) {
        if (c !== 0xe007f) letters += String.fromCharCode(c - 0xe0000);
        i++;
      } else break;
    }
    if (i > 1) return { code: letters.slice(2).toUpperCase(), rest: cps.slice(i).join('').trim() };
  }
  return null;
}

export function nodeDisplayName(name: string): string {
  const f = splitFlag(name ?? '');
  return f ? `${f.code} · ${f.rest}` : (name ?? '').trim();
}

export function trayItems(p: Profile | undefined, choice: string, pref: string, onWiFi: boolean, autoName: string): TrayNodeItem[] {
  const https = pref === 'https';
  const items: TrayNodeItem[] = [];
  for (const n of nodesOf(p)) {
    const id = n.id.trim();
    if (!id) continue;
    if (https && !nodeCanSplit(n, onWiFi)) continue;
    // The name as the provider gives it: the tray draws the leading flag as an icon and
    // drops it from the title, which a letter code would defeat.
    items.push({ id, name: (n.name ?? id).trim(), selected: id === choice });
  }
  if (items.length > 0 && (!https || choiceCanSplit(p, '', onWiFi))) {
    items.unshift({ id: 'auto', name: autoName, selected: choice === '' });
  }
  return items;
}

// ---- transports ----

export const transports = ['auto', 'udp', 'tcp', 'quic', 'ws', 'https'] as const;

export function normalizeTransport(pref: string | undefined): string {
  const p = (pref ?? '').trim().toLowerCase();
  return (transports as readonly string[]).includes(p) ? p : 'auto';
}

export function transportLabel(tr: string, t: T): string {
  if (tr === 'auto') return t('auto');
  if (tr === 'https') return 'Split';
  return tr.toUpperCase();
}

export interface MenuEntry { value: string; label: string; disabled: boolean; hint: string }

export function transportMenu(p: Profile | undefined, choice: string, onWiFi: boolean, t: T): MenuEntry[] {
  return transports.map((tr) => {
    const disabled = tr === 'https' && !choiceCanSplit(p, choice, onWiFi);
    return { value: tr, label: transportLabel(tr, t), disabled, hint: disabled ? t('splitUnavailable') : '' };
  });
}

// ---- routing settings ----

export function routingOf(p: Profile | undefined): RoutingSettings {
  const d: RoutingSettings = {
    dnsServersText: '', transportPreference: 'auto', useServerRouting: true, clientDirectCoreEnabled: true,
    clientDirectTCPBetaEnabled: true, autoReconnectEnabled: true, autoReconnectConfigured: true,
    torrentBypassEnabled: true, torrentBypassConfigured: true, splitTunnelMode: 'all', splitTunnelApps: [],
  };
  const r = { ...d, ...(p?.clientRouting ?? {}) } as RoutingSettings;
  if (!r.splitTunnelMode) r.splitTunnelMode = 'all';
  if (!r.splitTunnelApps) r.splitTunnelApps = [];
  return r;
}

export function providerRulesOn(r: RoutingSettings): boolean {
  return r.useServerRouting && r.clientDirectCoreEnabled && r.clientDirectTCPBetaEnabled;
}

export function toggleProviderRules(r: RoutingSettings): RoutingSettings {
  const v = !providerRulesOn(r);
  return { ...r, useServerRouting: v, clientDirectCoreEnabled: v, clientDirectTCPBetaEnabled: v, torrentBypassConfigured: true };
}

// ---- profiles ----

export const tokenOf = (p: Profile | undefined) => (p?.promo_code || p?.secret || '').trim();

export function isExpired(p: Profile): boolean {
  if ((p.connection_blocked_code ?? '').trim() === 'access_expired') return true;
  const reason = (p.connection_blocked_reason ?? '').toLowerCase();
  return !!p.connection_blocked && ['истёк', 'истек', 'expired'].some((w) => reason.includes(w));
}

// The refusal text of a blocked profile that is not merely expired, or "".
export function blockedText(p: Profile | undefined, t: T): string {
  if (!p || isExpired(p)) return '';
  const reason = (p.connection_blocked_reason ?? '').trim();
  if (p.connection_blocked || reason) return reason || t('deviceLimitReached');
  return '';
}

// "Paste link": server and token from a connection link.
export function parsePastedLink(text: string): { server: string; token: string } {
  const raw = text.trim();
  const withScheme = raw.includes('://') ? raw : 'vpn://' + raw;
  let u: URL;
  try {
    u = new URL(withScheme);
  } catch {
    return { server: raw, token: '' };
  }
  const host = u.hostname;
  const port = u.port;
  let token = '';
  try {
    token = decodeURIComponent(u.pathname).replace(/^\/+/, '');
  } catch {
    token = u.pathname.replace(/^\/+/, '');
  }
  if (!host) return { server: raw, token: '' };
  return { server: port ? `${host}:${port}` : host, token };
}

// ---- formats ----

export function formatTimer(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${String(m).padStart(2, '0')}:${ss}`;
}

export function formatBytes(n: number | undefined, lang: Lang): string {
  const units = lang === 'ru' ? ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'] : ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = Math.max(0, n ?? 0);
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  const text = i === 0 ? String(Math.round(v)) : v.toFixed(v < 10 ? 1 : 0);
  return `${lang === 'ru' ? text.replace('.', ',') : text} ${units[i]}`;
}

export function formatRate(bps: number, lang: Lang): string {
  return formatBytes(bps, lang) + (lang === 'ru' ? '/с' : '/s');
}

const pad = (n: number) => String(n).padStart(2, '0');

export function formatDateTime(text: string | undefined): string {
  const raw = (text ?? '').trim();
  if (!raw) return '';
  const d = new Date(raw);
  if (isNaN(d.getTime())) return raw;
  return `${pad(d.getDate())}.${pad(d.getMonth() + 1)}.${d.getFullYear()}, ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function formatDate(text: string | undefined): string {
  const v = formatDateTime(text);
  return v.includes(', ') ? v.split(', ')[0] : v;
}

export function newsDate(item: { published_at?: string; updated_at?: string; created_at?: string; display_date?: string }): string {
  const first = [item.published_at, item.updated_at, item.created_at, item.display_date].find((v) => (v ?? '').trim());
  return formatDateTime(first);
}

export function htmlToText(html: string | undefined): string {
  const doc = new DOMParser().parseFromString(html ?? '', 'text/html');
  doc.querySelectorAll('br').forEach((b) => b.replaceWith('\n'));
  doc.querySelectorAll('p,div,li').forEach((b) => b.append('\n'));
  return (doc.body.textContent ?? '').replace(/\n{3,}/g, '\n\n').trim();
}

export function tariffText(p: Profile, t: T): string {
  const name = (p.current_tariff_name ?? '').trim();
  const days = p.current_tariff_days ?? 0;
  if (days > 0 && !name.includes('/') && name !== 'Вечный') return `${name} · ${days} ${t('daysShort')}`;
  return name;
}

export function balanceText(v: number | undefined): string {
  const r = Math.round((v ?? 0) * 100) / 100;
  return `${Number.isInteger(r) ? String(r) : r.toFixed(2)} р`;
}

const robot = '\u{1F916}';

export function supportSender(m: { sender?: string; text?: string }): 'you' | 'ai' | 'operator' {
  const s = (m.sender ?? '').trim().toLowerCase();
  if (s === 'user' || s === 'client' || s === 'you' || s === '') return 'you';
  return (m.text ?? '').trimStart().startsWith(robot) ? 'ai' : 'operator';
}

export function supportText(m: { sender?: string; text?: string }): string {
  const text = m.text ?? '';
  return supportSender(m) === 'ai' ? text.trimStart().slice(robot.length).trimStart() : text;
}

// Splits text into plain parts and web addresses.
export function linkParts(text: string): { text: string; href?: string }[] {
  const out: { text: string; href?: string }[] = [];
  const re = /https?:\/\/[^\s<>"]+[^\s<>".,;:!?)]/g;
  let last = 0;
  for (const m of text.matchAll(re)) {
    if (m.index! > last) out.push({ text: text.slice(last, m.index) });
    out.push({ text: m[0], href: m[0] });
    last = m.index! + m[0].length;
  }
  if (last < text.length) out.push({ text: text.slice(last) });
  return out;
}

export function notesList(notes: string | undefined): string[] {
  return (notes ?? '').split('\n').map((l) => l.trim().replace(/^[-•*–—]+\s*/, '')).filter((l) => l);
}
