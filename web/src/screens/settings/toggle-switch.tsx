interface ToggleSwitchProps {
  checked: boolean;
  onChange: () => void;
  onLabel?: string;
  offLabel?: string;
}

/**
 * A 48 × 28 switch. On: primary fill, the label at the start and the knob at the far end. Off: grey,
 * the label followed by the knob at the start. Without labels only the knob shows. Its colours are
 * written so that the dark theme's border and grey-text rules pass it by: the switch keeps its own look.
 */
export function ToggleSwitch({ checked, onChange, onLabel, offLabel }: ToggleSwitchProps) {
  const label = checked ? onLabel : offLabel;
  const placement = checked ? (label ? 'justify-between' : 'justify-end') : 'justify-start';
  const colours = checked ? 'border-primary bg-primary' : 'border-[#d1d5db] bg-[#e5e7eb]';
  return (
    <button
      type="button"
      dir="rtl"
      aria-pressed={checked}
      onClick={onChange}
      className={`flex h-7 w-12 shrink-0 items-center rounded-full border-[1px] px-[2px] transition ${placement} ${colours}`}
    >
      {label && (
        <span className={`text-[10px] leading-none ${checked ? 'font-[800] text-white' : 'text-[rgb(107,114,128)]'}`}>
          {label}
        </span>
      )}
      <span className="h-5 w-5 shrink-0 rounded-full bg-[#ffffff] shadow" />
    </button>
  );
}
