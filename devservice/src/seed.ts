// The records the service starts with: the signed-in user, the contracts, configuration and version.
// Tests replace any of them through the control interface.

export interface WeekSummary {
  used_minutes: number;
  remaining_minutes: number;
}

export interface Contract {
  id: number;
  project_title: string;
  client_name: string;
  status: string;
  hourly_rate: number;
  weekly_limit: number;
  week_summary: WeekSummary;
  allow_manual_time: boolean;
  funds_ok: boolean;
  block_reason?: string | null;
  [extra: string]: unknown;
}

export interface User {
  id: number;
  name: string;
  email: string;
}

export type ServiceConfig = Record<string, unknown>;
export type VersionRecord = Record<string, unknown>;

export interface SeedData {
  user: User;
  contracts: Contract[];
  config: ServiceConfig;
  version: VersionRecord;
  // Days ("YYYY-MM-DD", UTC) whose diary entries are locked.
  locked_dates: string[];
}

export function defaultSeed(): SeedData {
  return {
    user: { id: 1, name: "سارة المطيري", email: "sara@example.test" },
    contracts: [
      {
        id: 101,
        project_title: "تطوير تطبيق المتجر الإلكتروني",
        client_name: "شركة الريان للتجارة",
        status: "active",
        hourly_rate: 25,
        weekly_limit: 40,
        week_summary: { used_minutes: 0, remaining_minutes: 2400 },
        allow_manual_time: true,
        funds_ok: true,
        block_reason: null,
      },
      {
        id: 102,
        project_title: "تصميم لوحة التحكم",
        client_name: "مؤسسة النخبة",
        status: "active",
        hourly_rate: 18.5,
        weekly_limit: 20,
        week_summary: { used_minutes: 300, remaining_minutes: 900 },
        allow_manual_time: false,
        funds_ok: true,
        block_reason: null,
      },
      {
        id: 103,
        project_title: "ترجمة الوثائق التقنية",
        client_name: "دار المعرفة",
        status: "active",
        hourly_rate: 12,
        weekly_limit: 10,
        week_summary: { used_minutes: 120, remaining_minutes: 480 },
        allow_manual_time: false,
        funds_ok: false,
        block_reason: "رصيد العميل غير كافٍ، تم إيقاف التتبع مؤقتاً.",
      },
    ],
    config: {
      screenshot_interval_minutes: 10,
      screenshot_random_offset_seconds: 0,
      capture_all_monitors: false,
      segment_minutes: 10,
      low_activity_idle_minutes: 5,
      timezone_mode: "UTC",
      week_start_day: "monday",
    },
    version: {
      latest_version: "1.1.0",
      latest_build: "110",
      release_notes: "تحسينات في الثبات وسرعة رفع اللقطات.",
      force_update: false,
    },
    locked_dates: [],
  };
}

// The same user with nothing else: no contracts, an empty configuration and version record.
export function emptySeed(): SeedData {
  const seed = defaultSeed();
  return { user: seed.user, contracts: [], config: {}, version: {}, locked_dates: [] };
}
