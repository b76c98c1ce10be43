import { describe, expect, it } from 'vitest';
import { dictionaries, initialLanguage, type Key, type Lang } from '../../src/i18n';
import {
  choiceCanSplit, mapError, nodeCanSplit, nodeDisplayName, parsePastedLink, transportMenu, trayItems,
} from '../../src/logic';
import type { Node, Profile } from '../../src/types';

const tr = (lang: Lang) => (k: Key) => dictionaries[lang][k];

describe('dictionaries', () => {
  // The Part's 169, and the two of the kill switch's local-network preference.
  it('hold the same 171 keys with a text for each', () => {
    const en = Object.keys(dictionaries.en).sort();
    const ru = Object.keys(dictionaries.ru).sort();
    expect(en).toHaveLength(171);
    expect(ru).toEqual(en);
    for (const lang of ['en', 'ru'] as const) {
      for (const k of en) expect(dictionaries[lang][k as Key].length, `${lang}.${k}`).toBeGreaterThan(0);
    }
  });
  it.each([
    ['start', 'Start', 'Старт'], ['stop', 'Stop', 'Отключить'], ['reconnecting', 'Reconnecting', 'Восстанавливаем'],
    ['connecting', 'Connecting…', 'Подключаемся…'], ['splitPickFilter', 'Programs (*.exe)', 'Программы (*.exe)'],
    ['proxyPortBusy', 'Could not start the local proxy: ports 1080–1099 are busy or blocked.', 'Не удалось запустить локальный прокси: порты 1080–1099 заняты или заблокированы.'],
  ] as [Key, string, string][])('%s reads as given', (k, en, ru) => {
    expect(dictionaries.en[k]).toBe(en);
    expect(dictionaries.ru[k]).toBe(ru);
  });
  it.each([
    [null, 'ru-RU', 'ru'], [null, 'en-US', 'en'], [null, undefined, 'en'], ['en', 'ru-RU', 'en'], ['ru', 'de', 'ru'], ['fr', 'ru', 'ru'],
  ] as [string | null, string | undefined, Lang][])('language: stored %s, system %s → %s', (stored, sys, want) => {
    expect(initialLanguage(stored, sys)).toBe(want);
  });
});

describe('error mapping', () => {
  const cases: [string, Key | null][] = [
    ['', 'connectionError'],
    ['   ', 'connectionError'],
    ['node-unavailable: selected node "x" is unavailable', 'unavailableNode'],
    ['split-unavailable: node "x" has no HTTPS Split', 'splitUnavailable'],
    ['selection-changed: the profile changed', 'selectionChanged'],
    ['proxy-port-busy: all ports taken', 'proxyPortBusy'],
    ['proxy-start-failed: proxy mode is not available in this build', 'proxyStartFailed'],
    ['run: Служба ostrell не установлена', 'serviceMissing'],
    ['The Tunnel Extension failed', 'connectionError'],
    ['VPN did not start in time', 'connectionError'],
    ['tunnel stopped: Connection Error', 'connectionError'],
    ['could not start the adapter', 'connectionError'],
    ['connection-mode-busy: busy', null],
    ['Неавторизованный сервис', null],
    ['GetProxyStatus is not available in this build', null],
  ];
  for (const lang of ['en', 'ru'] as const) {
    it.each(cases)(`${lang}: %j`, (text, key) => {
      expect(mapError(text, tr(lang))).toBe(key ? dictionaries[lang][key] : text);
    });
  }
});

describe('flag display names', () => {
  it.each([
    ['🇳🇱 Amsterdam', 'NL · Amsterdam'],
    ['🇩🇪Frankfurt', 'DE · Frankfurt'],
    ['\u{1F3F4}\u{E0067}\u{E0062}\u{E0065}\u{E006E}\u{E0067}\u{E007F} London', 'ENG · London'],
    ['\u{1F3F4}\u{E0067}\u{E0062}\u{E0073}\u{E0063}\u{E0074}\u{E007F} Glasgow', 'SCT · Glasgow'],
    ['  Plain node  ', 'Plain node'],
    ['🇳 lone indicator', '🇳 lone indicator'],
    ['🏴 black flag only', '🏴 black flag only'],
    ['', ''],
  ])('%j → %j', (name, want) => expect(nodeDisplayName(name)).toBe(want));
});

const split: Node = { id: 'a', host: '10.0.0.1', control_port: 999, server_caps: ['https_split_v1'] };
describe('Split capability', () => {
  const cases: [string, Node, boolean, boolean][] = [
    ['plain node with the capability', split, false, true],
    ['without the capability', { ...split, server_caps: ['other'] }, false, false],
    ['capability in another case', { ...split, server_caps: [' HTTPS_SPLIT_V1 '] }, false, true],
    ['without a host', { ...split, host: ' ' }, false, false],
    ['without a port', { ...split, control_port: 0 }, false, false],
    ['pool without fallbacks', { ...split, id: 'pool:eu' }, false, false],
    ['pool with capable fallbacks', { ...split, id: 'pool:eu', fallbacks: [{ host: 'f', control_port: 443, server_caps: ['https_split_v1'] }] }, false, true],
    ['pool with one incapable fallback', { ...split, id: 'pool:eu', fallbacks: [{ host: 'f', control_port: 443, server_caps: ['https_split_v1'] }, { host: 'g', control_port: 443 }] }, false, false],
    ['pool fallback without port', { ...split, id: 'pool:eu', fallbacks: [{ host: 'f', server_caps: ['https_split_v1'] }] }, false, false],
    ['wifi_only on Wi-Fi', { ...split, wifi: 'wifi_only' }, true, true],
    ['wifi_only off Wi-Fi', { ...split, wifi: 'wifi_only' }, false, false],
    ...(['cellular_only', 'mobile_only', 'disable', 'disabled', 'off'].flatMap((w) => [
      [`${w} on Wi-Fi`, { ...split, wifi: w }, true, false],
      [`${w} off Wi-Fi`, { ...split, wifi: w.toUpperCase() }, false, true],
    ]) as [string, Node, boolean, boolean][]),
    ['any on Wi-Fi', { ...split, wifi: 'any' }, true, true],
  ];
  it.each(cases)('%s', (_, node, onWiFi, want) => expect(nodeCanSplit(node, onWiFi)).toBe(want));

  it('a profile without nodes: automatic choice only, by the profile capabilities', () => {
    const p = (caps: string[]): Profile => ({ id: 'p', server: 's:999', server_caps: caps, nodes: null });
    expect(choiceCanSplit(p(['https_split_v1']), '', false)).toBe(true);
    expect(choiceCanSplit(p(['https_split_v1']), 'x', false)).toBe(false);
    expect(choiceCanSplit(p([]), '', false)).toBe(false);
  });
  it('automatic choice needs one capable node; an explicit choice needs itself', () => {
    const p: Profile = { id: 'p', server: 's', nodes: [{ id: 'plain', host: 'h', control_port: 1 }, split] };
    expect(choiceCanSplit(p, '', false)).toBe(true);
    expect(choiceCanSplit(p, 'plain', false)).toBe(false);
    expect(choiceCanSplit(p, 'a', false)).toBe(true);
    expect(choiceCanSplit(p, 'missing', false)).toBe(false);
  });
});

describe('transport menu', () => {
  const t = tr('en');
  const withSplit: Profile = { id: 'p', server: 's', nodes: [split, { id: 'plain', host: 'h', control_port: 1 }] };
  const noSplit: Profile = { id: 'p', server: 's', nodes: [{ id: 'plain', host: 'h', control_port: 1 }] };
  it('lists the six choices in order with their labels', () => {
    const m = transportMenu(withSplit, '', false, t);
    expect(m.map((e) => e.value)).toEqual(['auto', 'udp', 'tcp', 'quic', 'ws', 'https']);
    expect(m.map((e) => e.label)).toEqual(['Auto', 'UDP', 'TCP', 'QUIC', 'WS', 'Split']);
    expect(transportMenu(withSplit, '', false, tr('ru'))[0].label).toBe('Авто');
    expect(m.every((e) => !e.disabled)).toBe(true);
  });
  it.each([
    ['no capable node', noSplit, ''],
    ['an explicit incapable node', withSplit, 'plain'],
  ])('disables Split with its reason: %s', (_, p, choice) => {
    const https = transportMenu(p, choice, false, t).find((e) => e.value === 'https')!;
    expect(https.disabled).toBe(true);
    expect(https.hint).toBe(dictionaries.en.splitUnavailable);
  });
});

describe('Paste link', () => {
  it.each([
    ['10.0.0.1:443/token-abc', '10.0.0.1:443', 'token-abc'],
    ['vpn://10.0.0.1:443/tok%2Ben', '10.0.0.1:443', 'tok+en'],
    ['zr://node.example:999/abc', 'node.example:999', 'abc'],
    ['  node.example/abc  ', 'node.example', 'abc'],
    ['vpn://', 'vpn://', ''],
    ['not a url at all', 'not a url at all', ''],
  ])('%j → server %j, token %j', (text, server, token) => {
    expect(parsePastedLink(text)).toEqual({ server, token });
  });
});

describe('tray mirror items', () => {
  const p: Profile = {
    id: 'p', server: 's', selected_node_id: 'a',
    nodes: [{ ...split, name: '🇳🇱 Amsterdam' }, { id: ' plain ', name: 'Plain', host: 'h', control_port: 1 }, { id: ' ', name: 'blank' }],
  };
  it('puts automatic choice first and drops empty ids', () => {
    expect(trayItems(p, 'a', 'auto', false, 'Auto')).toEqual([
      { id: 'auto', name: 'Auto', selected: false },
      { id: 'a', name: '🇳🇱 Amsterdam', selected: true },
      { id: 'plain', name: 'Plain', selected: false },
    ]);
  });
  it('with Split only capable nodes', () => {
    expect(trayItems(p, '', 'https', false, 'Авто').map((i) => i.id)).toEqual(['auto', 'a']);
  });
  it('no nodes, no automatic entry', () => {
    expect(trayItems({ id: 'x', server: 's' }, '', 'auto', false, 'Auto')).toEqual([]);
  });
});
