import type { ReactNode } from 'react';

interface SettingRowProps {
  title: string;
  description?: ReactNode;
  control?: ReactNode;
}

/** Title and description on the start side, the control on the other; a rule under all rows but the last. */
export function SettingRow({ title, description, control }: SettingRowProps) {
  return (
    <div className="flex items-center justify-between gap-4 border-b border-[#f1f2f5] py-4 last:border-b-0">
      <div>
        <p className="text-[14px] font-[600] text-[#111827]">{title}</p>
        {description !== undefined && <p className="mt-1 text-[12px] text-[#6b7280]">{description}</p>}
      </div>
      {control}
    </div>
  );
}
