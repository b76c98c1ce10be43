// The records the application sends, with the JSON keys it uses.
export interface Endpoint { host?: string; control_port?: number; server_caps?: string[] }

export interface Node {
  id: string;
  name?: string;
  host?: string;
  control_port?: number;
  max_clients?: number;
  active_sessions?: number;
  load_percent?: number;
  online?: boolean;
  server_caps?: string[];
  wifi?: string;
  auto_fallback_only?: boolean;
  fallbacks?: Endpoint[];
}

export interface RoutingSettings {
  dnsServersText: string;
  transportPreference?: string;
  useServerRouting: boolean;
  clientDirectCoreEnabled: boolean;
  clientDirectTCPBetaEnabled: boolean;
  autoReconnectEnabled: boolean;
  autoReconnectConfigured?: boolean;
  torrentBypassEnabled: boolean;
  torrentBypassConfigured?: boolean;
  splitTunnelMode?: string;
  splitTunnelApps?: string[];
}

export interface Profile {
  id: string;
  server: string;
  promo_code?: string;
  secret?: string;
  username?: string;
  expires_at?: string;
  max_connections?: number;
  active_sessions?: number;
  registered_devices?: number;
  traffic_limit_bytes?: number;
  traffic_used_bytes?: number;
  traffic_remaining_bytes?: number;
  subscription_url?: string;
  current_tariff_name?: string;
  current_tariff_days?: number;
  personal_promo_code?: string;
  referral_link?: string;
  referral_balance?: number;
  service_name?: string;
  connection_blocked?: boolean;
  connection_blocked_reason?: string;
  connection_blocked_code?: string;
  server_caps?: string[];
  nodes?: Node[] | null;
  selected_node_id?: string;
  selected_node_explicit?: boolean;
  clientRouting?: Partial<RoutingSettings>;
}

export interface ConnectRequest { profileId?: string; server: string; secretKey: string; nodeId?: string }

export interface AppState {
  version: string;
  platform: string;
  on_wifi: boolean;
  profiles: Profile[] | null;
  external_ip: string;
  hwid: string;
  launch_link?: ConnectRequest;
}

export interface PingResult { ok: boolean; ms: number }
export interface ProxyStatus { address?: string; active?: boolean; system_proxy?: boolean }
export interface NewsItem { id?: string; title?: string; body_html?: string; published_at?: string; updated_at?: string; created_at?: string; display_date?: string }
export interface SupportMessage { id?: string; sender?: string; kind?: string; text?: string; attachment_name?: string; attachment_mime?: string; attachment_data?: string; created_at?: string }
export interface InstalledApp { name: string; path: string }
export interface WindowsUpdate { version: string; build?: number; force_update?: boolean; notes?: string; download_page?: string }
export interface TrayNodeItem { id: string; name: string; selected: boolean }
export interface Stats { download?: number; upload?: number; downBps?: number; upBps?: number; ipv6?: string; serverIp?: string; localIp?: string }

export type Status = 'disconnected' | 'connecting' | 'reconnecting' | 'waiting' | 'disconnecting' | 'connected';
export type Section = 'home' | 'access' | 'news' | 'support' | 'settings';
