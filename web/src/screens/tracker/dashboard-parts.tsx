// The building blocks of the tracker dashboard: tone pills, notices, bars and icons.
import type { ReactNode } from 'react';
import { WEB_BASE } from '../../lib/api-client';

export type Tone = 'primary' | 'success' | 'warning' | 'danger' | 'muted';

const pillTones: Record<Tone, string> = {
  primary: 'bg-primary/10 text-primary border-primary/30',
  success: 'bg-success/10 text-success border-success/30',
  warning: 'bg-warning/10 text-warning border-warning/30',
  danger: 'bg-danger/10 text-danger border-danger/30',
  muted: 'bg-surface-muted text-text-muted border-border',
};

export const toneText: Record<Tone, string> = {
  primary: 'text-primary',
  success: 'text-success',
  warning: 'text-warning',
  danger: 'text-danger',
  muted: 'text-text-muted',
};

export function Pill({ tone, children }: { tone: Tone; children: ReactNode }) {
  return (
    <span
      className={`inline-flex items-center rounded-full border px-2.5 py-1 text-[11px] font-[700] leading-none ${pillTones[tone]}`}
    >
      {children}
    </span>
  );
}

export function Notice({ tone, children }: { tone: 'warning' | 'danger'; children: ReactNode }) {
  const look =
    tone === 'danger' ? 'border-danger/30 bg-danger/5 text-danger' : 'border-warning/30 bg-warning/5 text-warning';
  return (
    <div
      role={tone === 'danger' ? 'alert' : 'status'}
      className={`rounded-[18px] border px-4 py-3 text-[13px] ${look}`}
    >
      {children}
    </div>
  );
}

/** `glide`: a change of width is eased over a few frames, for figures that change now and then. */
export function Bar({ percent, height = 'h-2', glide = true }: { percent: number; height?: string; glide?: boolean }) {
  return (
    <span className={`block ${height} w-full overflow-hidden rounded-full bg-surface-muted`}>
      <span
        className={`block h-full rounded-full bg-primary${glide ? ' transition-all' : ''}`}
        style={{ width: `${Math.max(0, Math.min(100, percent))}%` }}
      />
    </span>
  );
}

/** The service's own pages open in the engine's window opening, which the program sends to the browser. */
export function openServicePage(path: '/messages' | '/projects'): void {
  window.open(`${WEB_BASE}${path}`, '_blank');
}

const iconProps = {
  width: 18,
  height: 18,
  viewBox: '0 0 24 24',
  fill: 'none',
  stroke: 'currentColor',
  strokeWidth: 2,
  strokeLinecap: 'round',
  strokeLinejoin: 'round',
  'aria-hidden': true,
} as const;

export function SearchIcon() {
  return (
    <svg {...iconProps}>
      <circle cx="11" cy="11" r="7" />
      <path d="m20 20-3.5-3.5" />
    </svg>
  );
}

export function GearIcon() {
  return (
    <svg {...iconProps}>
      <circle cx="12" cy="12" r="3" />
      <path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1Z" />
    </svg>
  );
}

export function MessageIcon() {
  return (
    <svg {...iconProps}>
      <path d="M21 15a2 2 0 0 1-2 2H7l-4 4V5a2 2 0 0 1 2-2h14a2 2 0 0 1 2 2Z" />
    </svg>
  );
}

/** Points to the right: "back" on a right-to-left page. */
export function BackIcon() {
  return (
    <svg {...iconProps}>
      <path d="m9 18 6-6-6-6" />
    </svg>
  );
}
