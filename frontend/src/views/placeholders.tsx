// Stand-in for the downloads view until it lands: it takes what the root hands it.
export function DownloadsView(_props: { onOpenGame: (id: string) => void }) {
  return <section class="library-content utility-content" />;
}
