/** The product mark: two nested arches on one base line, open at the bottom. */
export function Mark() {
  return (
    <svg
      viewBox="0 0 280 304"
      width="16"
      height="16"
      aria-hidden="true"
      class="text-primary"
      fill="none"
      stroke="currentColor"
      stroke-linecap="round"
      stroke-linejoin="round"
    >
      <path d="M30 284V140a110 110 0 0 1 220 0v144" stroke-width="40" />
      <path d="M95 284V160a45 45 0 0 1 90 0v124" stroke-width="30" />
    </svg>
  );
}
