// The service's answer records. Nothing checks their types: screens read them defensively.

export interface WeekSummary {
  used_minutes?: number;
  remaining_minutes?: number;
}

export interface Contract {
  id: number;
  project_title?: string;
  client_name?: string;
  status?: string;
  hourly_rate?: number;
  /** Hours. */
  weekly_limit?: number | null;
  week_summary?: WeekSummary | null;
  allow_manual_time?: boolean;
  funds_ok?: boolean | null;
  block_reason?: string | null;
}

export interface ServiceConfig {
  screenshot_interval_minutes?: number | null;
  screenshot_random_offset_seconds?: number | null;
  capture_all_monitors?: boolean | null;
  segment_minutes?: number | null;
  low_activity_idle_minutes?: number | null;
  timezone_mode?: string | null;
  week_start_day?: string | null;
}

export interface VersionInfo {
  latest_version?: string | null;
  latest_build?: string | number | null;
  release_notes?: string | null;
  force_update?: boolean | null;
}

export interface DiaryScreenshot {
  id: string | number;
  thumb_url?: string;
  captured_at?: string;
}

export interface DiarySegment {
  id: string | number;
  local_uuid?: string | null;
  time_range?: { start?: string | null; end?: string | null } | null;
  duration_minutes?: number;
  activity_percent?: number;
  is_manual?: boolean;
  is_low_activity?: boolean;
  screenshots?: DiaryScreenshot[];
}

export interface DiaryDay {
  /** "YYYY-MM-DD", a local calendar date. */
  date: string;
  total_minutes?: number;
  locked?: boolean;
  segments?: DiarySegment[];
}

export interface WorkDiary {
  days?: DiaryDay[];
}

export interface SessionStartAnswer {
  session_id: string;
  server_time?: string | null;
}
