// Line icons drawn inline, so the page needs no icon font.
const base = { width: 20, height: 20, viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', 'stroke-width': 2, 'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true' } as const;

export const Icon = {
  home: () => <svg {...base}><path d="M3 11l9-7 9 7" /><path d="M5 10v10h14V10" /></svg>,
  key: () => <svg {...base}><circle cx="8" cy="15" r="4" /><path d="M11 12l9-9M16 7l3 3" /></svg>,
  news: () => <svg {...base}><rect x="3" y="4" width="18" height="16" rx="2" /><path d="M7 8h10M7 12h10M7 16h6" /></svg>,
  chat: () => <svg {...base}><path d="M4 5h16v11H9l-5 4z" /></svg>,
  gear: () => <svg {...base}><circle cx="12" cy="12" r="3" /><path d="M19.4 15a1.7 1.7 0 00.3 1.8l.1.1a2 2 0 11-2.8 2.8l-.1-.1a1.7 1.7 0 00-1.8-.3 1.7 1.7 0 00-1 1.5V21a2 2 0 11-4 0v-.1a1.7 1.7 0 00-1.1-1.5 1.7 1.7 0 00-1.8.3l-.1.1a2 2 0 11-2.8-2.8l.1-.1a1.7 1.7 0 00.3-1.8 1.7 1.7 0 00-1.5-1H3a2 2 0 110-4h.1a1.7 1.7 0 001.5-1.1 1.7 1.7 0 00-.3-1.8l-.1-.1a2 2 0 112.8-2.8l.1.1a1.7 1.7 0 001.8.3H9a1.7 1.7 0 001-1.5V3a2 2 0 114 0v.1a1.7 1.7 0 001 1.5 1.7 1.7 0 001.8-.3l.1-.1a2 2 0 112.8 2.8l-.1.1a1.7 1.7 0 00-.3 1.8V9a1.7 1.7 0 001.5 1H21a2 2 0 110 4h-.1a1.7 1.7 0 00-1.5 1z" /></svg>,
  power: () => <svg {...base} width={44} height={44}><path d="M12 3v9" /><path d="M6.3 6.3a8 8 0 1011.4 0" /></svg>,
  min: () => <svg {...base} width={16} height={16}><path d="M5 12h14" /></svg>,
  x: () => <svg {...base} width={16} height={16}><path d="M6 6l12 12M18 6L6 18" /></svg>,
  chevron: () => <svg {...base} width={16} height={16}><path d="M9 6l6 6-6 6" /></svg>,
  refresh: () => <svg {...base} width={18} height={18}><path d="M20 12a8 8 0 11-2.3-5.7L20 8" /><path d="M20 3v5h-5" /></svg>,
  plus: () => <svg {...base} width={18} height={18}><path d="M12 5v14M5 12h14" /></svg>,
  edit: () => <svg {...base} width={16} height={16}><path d="M4 20h4L19 9l-4-4L4 16z" /></svg>,
  trash: () => <svg {...base} width={16} height={16}><path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13" /></svg>,
  clip: () => <svg {...base} width={18} height={18}><path d="M21 11l-8.5 8.5a5 5 0 01-7-7L14 4a3.5 3.5 0 015 5l-8.5 8.5a2 2 0 01-3-3L15 7" /></svg>,
  send: () => <svg {...base} width={18} height={18}><path d="M4 12l16-8-6 16-3-7z" /></svg>,
  copy: () => <svg {...base} width={16} height={16}><rect x="8" y="8" width="12" height="12" rx="2" /><path d="M16 8V4H4v12h4" /></svg>,
};
