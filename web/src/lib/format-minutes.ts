/** Whole minutes as Arabic hour and minute text: 0 → "0د", 60 → "1س", 135 → "2س 15د". */
export function formatMinutes(minutes: number): string {
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  if (hours > 0 && rest > 0) return `${hours}س ${rest}د`;
  if (hours > 0) return `${hours}س`;
  return `${rest}د`;
}
