export function StatusText({ text }: { text: string }) {
  return (
    <span class="visually-hidden" role="status">
      {text}
    </span>
  );
}

const repeat = (count: number) => Array.from({ length: count }, (_, index) => index);

export function GridSkeleton({ count, compact = false }: { count: number; compact?: boolean }) {
  return (
    <div class={compact ? "game-grid compact skeleton-grid" : "game-grid skeleton-grid"} aria-hidden="true">
      {repeat(count).map((index) => (
        <div class="skeleton-card" key={index}>
          <div class="skeleton skeleton-cover" />
          <div class="skeleton skeleton-line" />
          {!compact && <div class="skeleton skeleton-line short" />}
        </div>
      ))}
    </div>
  );
}

export function ListSkeleton({ count }: { count: number }) {
  return (
    <div class="skeleton-list" aria-hidden="true">
      {repeat(count).map((index) => (
        <div class="skeleton-row" key={index}>
          <div class="skeleton skeleton-thumb" />
          <div class="skeleton-lines">
            <div class="skeleton skeleton-line" />
            <div class="skeleton skeleton-line short" />
          </div>
        </div>
      ))}
    </div>
  );
}

export function DownloadListSkeleton({ count }: { count: number }) {
  return (
    <div class="skeleton-list" aria-hidden="true">
      {repeat(count).map((index) => (
        <div class="skeleton-download" key={index}>
          <div class="skeleton skeleton-line" />
          <div class="skeleton skeleton-line short" />
          <div class="skeleton skeleton-bar" />
        </div>
      ))}
    </div>
  );
}

export function EmulatorSkeleton() {
  return (
    <div class="skeleton-emulators" aria-hidden="true">
      <div class="skeleton-emulator-list">
        {repeat(8).map((index) => (
          <div class="skeleton skeleton-emulator-item" key={index} />
        ))}
      </div>
      <div class="skeleton-emulator-form">
        <div class="skeleton skeleton-line short" />
        <div class="skeleton skeleton-line" />
        <div class="skeleton skeleton-bar" />
      </div>
    </div>
  );
}
