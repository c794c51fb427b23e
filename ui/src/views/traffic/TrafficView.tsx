export function TrafficView() {
  return (
    <div class="view wide">
      <h1 class="view-heading">Traffic</h1>
    </div>
  );
}
