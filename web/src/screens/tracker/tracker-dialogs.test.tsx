import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ScreenshotRow, SegmentRow } from '../../lib/native';
import { installFakeShell } from '../../test/fake-shell';
import { TrackerDialogs, type TrackerDialogsProps } from './tracker-dialogs';

const closed: TrackerDialogsProps = {
  showManualModal: false,
  onCloseManualModal: () => undefined,
  manualDuration: 0,
  onManualDurationChange: () => undefined,
  manualNote: '',
  onManualNoteChange: () => undefined,
  forceUpdate: false,
  onDismissForceUpdate: () => undefined,
  showDeadLetterModal: false,
  onCloseDeadLetterModal: () => undefined,
  deadSegments: [],
  deadScreenshots: [],
  onClearDeadLetterQueue: () => undefined,
};

const deadSegment = {
  local_uuid: '3f2a9c1d-aaaa-4bbb-8ccc-000000000001',
  started_at: new Date(2026, 11, 14, 9, 20).toISOString(),
  duration_seconds: 600,
  attempts: 5,
  status: 'dead',
} as SegmentRow;
const deadShot = (local_uuid: string, file_path: string) =>
  ({
    local_uuid,
    captured_at: new Date(2026, 11, 14, 9, 30).toISOString(),
    attempts: 5,
    file_path,
    status: 'dead',
  }) as ScreenshotRow;

afterEach(cleanup);

describe('TrackerDialogs', () => {
  function ManualHost() {
    const [minutes, setMinutes] = useState(0);
    const [note, setNote] = useState('');
    return (
      <TrackerDialogs
        {...closed}
        showManualModal
        manualDuration={minutes}
        onManualDurationChange={setMinutes}
        manualNote={note}
        onManualNoteChange={setNote}
      />
    );
  }

  it.each([
    ['0', true],
    ['-3', true],
    ['', true],
    ['1', false],
    ['1.5', false],
  ])('manual time of %j minutes: submit disabled %s', (typed, disabled) => {
    render(<ManualHost />);
    fireEvent.change(screen.getByPlaceholderText('مثال: 30'), { target: { value: typed } });
    expect((screen.getByRole('button', { name: 'إرسال للمراجعة' }) as HTMLButtonElement).disabled).toBe(disabled);
  });

  it('shows the manual-time texts and closes only through its own buttons', () => {
    const onClose = vi.fn();
    render(<TrackerDialogs {...closed} showManualModal manualNote="مراجعة" onCloseManualModal={onClose} />);
    const dialog = screen.getByRole('dialog', { name: 'إضافة وقت يدوي' });
    expect(dialog.textContent).toContain(
      'أدخل مدة الوقت (بالدقائق) وملاحظة موجزة. سيتم إرسالها للمراجعة حسب سياسة العقد.',
    );
    expect((within(dialog).getByPlaceholderText('ماذا أنجزت؟') as HTMLTextAreaElement).value).toBe('مراجعة');
    fireEvent.keyDown(dialog, { key: 'Escape' });
    fireEvent.click(dialog.parentElement as HTMLElement);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(within(dialog).getByRole('button', { name: 'إغلاق' }));
    fireEvent.click(within(dialog).getByRole('button', { name: 'إلغاء' }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('stacks the open dialogs: dead letters over forced update over manual time', () => {
    render(<TrackerDialogs {...closed} showManualModal forceUpdate showDeadLetterModal />);
    expect(screen.getAllByRole('dialog').map((dialog) => dialog.getAttribute('aria-label'))).toEqual([
      'إضافة وقت يدوي',
      'تحديث مطلوب',
      'العناصر الفاشلة (Dead Letter Queue)',
    ]);
  });

  it('forced update: "لاحقاً" dismisses, "فتح التحديثات" brings one updates window forward', async () => {
    const labels = ['tracker'];
    const shell = installFakeShell({
      'plugin:window|get_all_windows': () => [...labels],
      'plugin:window|show': () => null,
      'plugin:window|set_focus': () => null,
      'plugin:webview|create_webview_window': (args) => {
        labels.push((args.options as { label: string }).label);
        return null;
      },
    });
    const onDismiss = vi.fn();
    render(<TrackerDialogs {...closed} forceUpdate onDismissForceUpdate={onDismiss} />);
    const dialog = screen.getByRole('dialog', { name: 'تحديث مطلوب' });
    expect(dialog.textContent).toContain(
      'يتطلب الاستمرار تثبيت التحديث الأخير. أوقف التتبع وقم بالتحديث من نافذة التحديثات.',
    );
    expect(within(dialog).queryByRole('button', { name: 'إغلاق' })).toBeNull();

    fireEvent.click(within(dialog).getByRole('button', { name: 'فتح التحديثات' }));
    await vi.waitFor(() => expect(labels).toEqual(['tracker', 'updates']));
    fireEvent.click(within(dialog).getByRole('button', { name: 'فتح التحديثات' }));
    await vi.waitFor(() => expect(shell.calls.map((call) => call.name)).toContain('plugin:window|set_focus'));
    expect(labels).toEqual(['tracker', 'updates']);
    expect(onDismiss).not.toHaveBeenCalled();

    fireEvent.click(within(dialog).getByRole('button', { name: 'لاحقاً' }));
    expect(onDismiss).toHaveBeenCalledOnce();
    shell.remove();
  });

  it('lists dead letters with their short ids, times, attempts and file names', () => {
    const onClear = vi.fn();
    const onClose = vi.fn();
    render(
      <TrackerDialogs
        {...closed}
        showDeadLetterModal
        deadSegments={[deadSegment]}
        deadScreenshots={[
          deadShot('aaaaaaaa-0001', ''),
          deadShot(
            'bbbbbbbb-0002',
            'C:\\Users\\m\\AppData\\Roaming\\com.velkor.tracker.pro\\captures\\capture-ab-0.bin',
          ),
          deadShot('cccccccc-0003', '/home/m/.local/share/com.velkor.tracker.pro/captures/capture-cd-1.bin'),
        ]}
        onClearDeadLetterQueue={onClear}
        onCloseDeadLetterModal={onClose}
      />,
    );
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByText('شرائح الوقت (1)')).toBeTruthy();
    expect(within(dialog).getByText('لقطات الشاشة (3)')).toBeTruthy();
    expect(within(dialog).getByText('3f2a9c1d...')).toBeTruthy();
    expect(within(dialog).getByText('2026-12-14 09:20 (600ث)')).toBeTruthy();
    expect(within(dialog).getAllByText('محاولات: 5')).toHaveLength(4);
    expect(within(dialog).getAllByText('2026-12-14 09:30')).toHaveLength(3);
    expect(within(dialog).getByText('ملف مفقود')).toBeTruthy();
    expect(
      within(dialog).getByText(
        'ملف: C:\\Users\\m\\AppData\\Roaming\\com.velkor.tracker.pro\\captures\\capture-ab-0.bin',
      ),
    ).toBeTruthy();
    expect(within(dialog).getByText('ملف: capture-cd-1.bin')).toBeTruthy();

    fireEvent.click(within(dialog).getByRole('button', { name: 'حذف الكل' }));
    expect(onClear).toHaveBeenCalledOnce();
    for (const button of within(dialog).getAllByRole('button', { name: 'إغلاق' })) fireEvent.click(button);
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('holds only the header, the text and the buttons when nothing is dead', () => {
    render(<TrackerDialogs {...closed} showDeadLetterModal />);
    const dialog = screen.getByRole('dialog');
    expect(dialog.textContent).toContain(
      'هذه العناصر فشل رفعها بعد عدة محاولات. قد تكون بسبب مشاكل في الشبكة، ملفات تالفة، أو خطأ في الخادم.',
    );
    expect(dialog.textContent).not.toContain('شرائح الوقت');
    expect(dialog.textContent).not.toContain('لقطات الشاشة');
  });
});
