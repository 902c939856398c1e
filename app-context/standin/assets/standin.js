// Shown when this build carries no front end.
document.getElementById("root").textContent = "Launcher: esta compilação não inclui a interface.";
