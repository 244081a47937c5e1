' An automation client in script: the listener, its collection, the default member,
' For Each, the collection's three errors, and a meter arriving from the virtual meter.
Option Explicit
Dim failures, added
failures = 0
added = 0
Sub Expect(ok, what)
  If Not ok Then
    WScript.Echo "FAILED: " & what
    failures = failures + 1
  End If
End Sub

Class Sink
  Public CallbackEvent
  Public CallbackMessage
  Public DeviceIndex
  Public SerialNumber
  Public ZeroDeviceTimeoutCounter
  Public Sub DisplayErrorToClient()
    WScript.Echo "error: " & CallbackMessage
  End Sub
  Public Sub NotifyData(data)
  End Sub
  Public Sub NotifyDeviceStatus(data, list)
    WScript.Echo "status: " & CallbackEvent & " " & SerialNumber & " (" & list.Count & ")"
    If CallbackEvent = "MeterAdded" Then added = added + 1
  End Sub
  Public Sub DisplayZeroDeviceProgressToClient()
  End Sub
End Class

Dim listener, list, devices, a, b, d, n, s
Set listener = CreateObject("Lumorand2DLLServer.cLRDListener")
Set list = listener.DevicesList
Expect list.Count = 0, "a new listener's collection is empty"

Set devices = CreateObject("Lumorand2DLLServer.cLRDDevices")
Set a = CreateObject("Lumorand2DLLServer.cLRDDevice")
Set b = CreateObject("Lumorand2DLLServer.cLRDDevice")
a.DeviceHandle = 3
b.DeviceHandle = 8
devices.Add "3", a
devices.Add "9", b
Expect devices("3").DeviceHandle = 3, "the default member takes a key"
n = "9"
Expect devices.Item(n).DeviceHandle = 8, "Item takes a variable"
s = ""
For Each d In devices
  s = s & d.DeviceHandle & ","
Next
Expect s = "3,8,", "For Each in the order of adding: " & s

On Error Resume Next
devices.Add "3", b
Expect Err.Number = &H8004020A And Err.Source = "cLRDDevices:Add" And _
       Err.Description = "Collection key or index is invalid", "Add error: " & Hex(Err.Number) & " " & Err.Source
Err.Clear
Set d = devices("1")
Expect Err.Number = &H80040214 And Err.Source = "cLRDDevices:Item", "Item error: " & Hex(Err.Number) & " " & Err.Source
Err.Clear
devices.Remove "5"
Expect Err.Number = &H8004021E And Err.Source = "cLRDDevices:Remove", "Remove error: " & Hex(Err.Number)
Err.Clear
On Error GoTo 0

' A meter arrives: the script polls the listener itself.
Dim events
Set events = New Sink
Set listener.DeviceEvents = events
' Wine's script host has no WScript.Sleep: wait by the clock instead.
Sub Pause(seconds)
  Dim deadline
  deadline = Timer + seconds
  Do While Timer < deadline
  Loop
End Sub

Dim i
For i = 1 To 40
  listener.GetUSBDeviceStatusChange
  If added > 0 Then Exit For
  Pause 0.25
Next
Expect added = 1, "a meter arrived"
Expect list.Count = 1, "and is in the collection"
If list.Count = 1 Then Expect list("0").SerialNumber = "VM0000001", "with its serial number"

If failures = 0 Then WScript.Echo "script: ok"
