// Texts counted in characters (code points), as the page's limits count them, read only
// as far as the count needs: a post's body of 4,000 characters is not walked for an
// excerpt of 180, nor for a check that it is at most 4,000 long.

const isHigh = (unit: number) => unit >= 0xd800 && unit <= 0xdbff;
const isLow = (unit: number) => unit >= 0xdc00 && unit <= 0xdfff;

// The first `count` characters of `text` (all of it when it is shorter).
export function firstChars(text: string, count: number): string {
  let end = 0;
  for (let n = 0; n < count && end < text.length; n++)
    end += isHigh(text.charCodeAt(end)) && end + 1 < text.length && isLow(text.charCodeAt(end + 1)) ? 2 : 1;
  return text.slice(0, end);
}

// How many characters `text` holds, for a counter shown beside a field.
export const charCount = (text: string): number => Array.from(text).length;

// Whether `text` holds at most `max` characters. Its UTF-16 length is at least its count
// and at most twice it, so only a length between `max` and twice `max` needs counting.
export function atMostChars(text: string, max: number): boolean {
  if (text.length <= max) return true;
  if (text.length > 2 * max) return false;
  return firstChars(text, max).length === text.length;
}
